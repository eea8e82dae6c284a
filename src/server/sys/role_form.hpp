#pragma once
// Request bodies of role administration.
#include <cstdint>
#include <string>

#include "base/model/describe.hpp"

namespace server::sys {

struct RoleForm {
  std::uint64_t Id = 0;  // 0: create
  int Status = 0;
  std::string Name;
  std::string Code;
  std::string Remark;

  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.fields = {
                {.field = "Id", .json = "id"},
                {.field = "Status", .json = "status"},
                {.field = "Name", .json = "name", .validate = "required"},
                {.field = "Code", .json = "code", .validate = "required"},
                {.field = "Remark", .json = "remark"},
            }};
  }
};
QUILLON_RECORD(RoleForm, (), (Id, Status, Name, Code, Remark))

// The complete wanted set of a role's resources.
struct RoleResourceForm {
  std::uint64_t Id = 0;     // the role
  std::string ResourceIds;  // decimal ids joined by ","

  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.fields = {{.field = "Id", .json = "id", .validate = "required"},
                       {.field = "ResourceIds", .json = "resourceIds"}}};
  }
};
QUILLON_RECORD(RoleResourceForm, (), (Id, ResourceIds))

}  // namespace server::sys
