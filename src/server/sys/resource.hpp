#pragma once
// A menu entry of the front-end (type 1) or a permission code that guards routes (type 2).
// Resources form a forest through Pid.
#include <cstdint>
#include <string>

#include "base/model/describe.hpp"
#include "base/model/model.hpp"

namespace server::sys {

struct Resource : base::model::Model {
  std::int64_t Pid = 0;  // 0 at the top
  std::int8_t Type = 0;
  std::int8_t Status = 0;  // 1 enabled
  std::string Code;        // unique; never contains ','
  std::string Name;
  int Weight = 0;    // ascending order among siblings
  std::string Meta;  // JSON text of the front-end's data, served as a string

  static constexpr base::model::RecordTraits QuillonTraits() { return {.table = "t_sys_resource"}; }
};
QUILLON_RECORD(Resource, (base::model::Model), (Pid, Type, Status, Code, Name, Weight, Meta))

inline constexpr std::int8_t kResourceMenu = 1;
inline constexpr std::int8_t kResourcePermission = 2;
inline constexpr std::int8_t kResourceEnabled = 1;

}  // namespace server::sys
