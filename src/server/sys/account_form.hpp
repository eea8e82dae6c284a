#pragma once
// Request bodies of account administration.
#include <cstdint>
#include <string>

#include "base/model/describe.hpp"

namespace server::sys {

struct AccountCreateForm {
  std::string Username;

  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.fields = {{.field = "Username", .json = "username", .validate = "required,min=4,max=16"}}};
  }
};
QUILLON_RECORD(AccountCreateForm, (), (Username))

// The complete wanted set of an account's roles. The keys are the field names (matched without
// regard to case), which is also how the operation log shows them.
struct AccountRoleForm {
  std::uint64_t Id = 0;
  std::string RoleIds;  // decimal ids joined by ","

  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.fields = {{.field = "Id", .json = "Id", .validate = "required"}, {.field = "RoleIds", .json = "RoleIds"}}};
  }
};
QUILLON_RECORD(AccountRoleForm, (), (Id, RoleIds))

}  // namespace server::sys
