#pragma once
// Answer shapes of the project feature.
#include <cstdint>
#include <string>
#include <vector>

#include "base/model/describe.hpp"

namespace server::project {

// One entry of a user's project list.
struct AccountProject {
  std::uint64_t Id = 0;
  std::string Name;
  std::string Remark;
};
QUILLON_RECORD(AccountProject, (), (Id, Name, Remark))

using AccountProjects = std::vector<AccountProject>;

}  // namespace server::project
