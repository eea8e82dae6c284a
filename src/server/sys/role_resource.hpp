#pragma once
// A resource granted by a role. Link rows are only inserted and deleted.
#include <cstdint>
#include <optional>
#include <string>

#include "base/model/describe.hpp"

namespace server::sys {

struct RoleResource {
  std::uint64_t Id = 0;
  std::uint64_t RoleId = 0;
  std::uint64_t ResourceId = 0;
  std::optional<base::model::DateTime> CreateTime;
  std::uint64_t CreatorId = 0;
  std::string Creator;

  static constexpr base::model::RecordTraits QuillonTraits() { return {.table = "t_sys_role_resource"}; }
};
QUILLON_RECORD(RoleResource, (), (Id, RoleId, ResourceId, CreateTime, CreatorId, Creator))

}  // namespace server::sys
