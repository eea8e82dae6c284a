#pragma once
// Which project-bound records (databases, Redis servers, machines with a project, projects
// themselves) one signed-in account may see and use.
#include <cstdint>

namespace server::project {

struct ProjectScope {
  // The account holds "project:all": every project's records.
  bool all = false;
  // Otherwise those of the projects this account is a member of (t_project_member).
  std::uint64_t accountId = 0;
};

// Where a stored record stands for a scope: its project (0: none) and whether the scope covers it.
struct Placement {
  std::uint64_t projectId = 0;
  bool covered = false;
};

}  // namespace server::project
