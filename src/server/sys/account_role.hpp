#pragma once
// A role given to an account. Link rows are only inserted and deleted.
#include <cstdint>
#include <optional>
#include <string>

#include "base/model/describe.hpp"

namespace server::sys {

struct AccountRole {
  std::uint64_t Id = 0;
  std::uint64_t AccountId = 0;
  std::uint64_t RoleId = 0;
  std::optional<base::model::DateTime> CreateTime;
  std::uint64_t CreatorId = 0;
  std::string Creator;

  static constexpr base::model::RecordTraits QuillonTraits() { return {.table = "t_sys_account_role"}; }
};
QUILLON_RECORD(AccountRole, (), (Id, AccountId, RoleId, CreateTime, CreatorId, Creator))

}  // namespace server::sys
