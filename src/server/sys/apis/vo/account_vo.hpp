#pragma once
// Answer shapes of account administration.
#include <cstdint>
#include <optional>
#include <string>

#include "base/model/describe.hpp"
#include "base/model/model.hpp"

namespace server::sys::apis::vo {

// One row of the account list; it has no password field.
struct AccountManageVO : base::model::Model {
  std::string Username;
  std::int8_t Status = 0;
  std::optional<base::model::DateTime> LastLoginTime;
};
QUILLON_RECORD(AccountManageVO, (base::model::Model), (Username, Status, LastLoginTime))

// One role of an account: when and by whom it was given.
struct AccountRoleVO {
  std::string Name;
  int Status = 0;
  std::optional<base::model::DateTime> CreateTime;
  std::string Creator;
};
QUILLON_RECORD(AccountRoleVO, (), (Name, Status, CreateTime, Creator))

}  // namespace server::sys::apis::vo
