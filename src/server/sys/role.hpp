#pragma once
// A named set of resources given to accounts. A code beginning with "COMMON" makes the role
// grant its resources to every account.
#include <string>
#include <string_view>

#include "base/model/describe.hpp"
#include "base/model/model.hpp"

namespace server::sys {

struct Role : base::model::Model {
  int Status = 0;  // 1 enabled
  std::string Name;
  std::string Remark;
  std::string Code;  // upper case, fixed at creation
  int Type = 0;      // carried by the table; nothing sets it

  static constexpr base::model::RecordTraits QuillonTraits() { return {.table = "t_sys_role"}; }
};
QUILLON_RECORD(Role, (base::model::Model), (Status, Name, Remark, Code, Type))

inline constexpr std::string_view kCommonRoleCodePrefix = "COMMON";

}  // namespace server::sys
