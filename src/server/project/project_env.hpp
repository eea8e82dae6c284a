#pragma once
// A named environment of a project. Environments are only ever added.
#include <cstdint>
#include <string>

#include "base/model/describe.hpp"
#include "base/model/model.hpp"

namespace server::project {

struct ProjectEnv : base::model::Model {
  std::string Name;
  std::uint64_t ProjectId = 0;
  std::string Remark;
};
QUILLON_RECORD(ProjectEnv, (base::model::Model), (Name, ProjectId, Remark))

}  // namespace server::project
