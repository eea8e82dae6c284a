#pragma once
// Rows that the account, role and resource queries read beyond the tables' own entities: joins
// and column subsets. The answers name them as their types (account_vo.hpp, resource_vo.hpp).
#include <cstdint>
#include <optional>
#include <string>

#include "base/model/describe.hpp"
#include "base/model/model.hpp"

namespace server::sys {

// One row of the account list; it has no password field.
struct AccountListRow : base::model::Model {
  std::string Username;
  std::int8_t Status = 0;
  std::optional<base::model::DateTime> LastLoginTime;
};
QUILLON_RECORD(AccountListRow, (base::model::Model), (Username, Status, LastLoginTime))

// One role of an account: when and by whom it was given.
struct AccountRoleRow {
  std::string Name;
  int Status = 0;
  std::optional<base::model::DateTime> CreateTime;
  std::string Creator;
};
QUILLON_RECORD(AccountRoleRow, (), (Name, Status, CreateTime, Creator))

// A resource's own fields as the management trees show them (all resources, a role's, an
// account's).
struct ResourceRow {
  std::uint64_t Id = 0;
  std::int64_t Pid = 0;
  std::string Name;
  std::int8_t Type = 0;
  std::int8_t Status = 0;
  std::string Creator;
  std::optional<base::model::DateTime> CreateTime;
};
QUILLON_RECORD(ResourceRow, (), (Id, Pid, Name, Type, Status, Creator, CreateTime))

// One resource of an account as sign-in reads them (menus and permission codes).
struct AccountResourceRow {
  std::uint64_t Id = 0;
  std::int64_t Pid = 0;
  std::string Name;
  std::string Code;
  std::int8_t Type = 0;
  std::string Meta;  // stored JSON text, sent as a string
};
QUILLON_RECORD(AccountResourceRow, (), (Id, Pid, Name, Code, Type, Meta))

}  // namespace server::sys
