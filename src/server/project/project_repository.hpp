#pragma once
// Transitional: the old names of the project store that the machine, database and Redis
// features still use, until they move to server::project. Delete this file when nothing
// includes it.
#include "server/project/project.hpp"
#include "server/project/project_env.hpp"
#include "server/project/project_member.hpp"
#include "server/project/project_scope.hpp"
#include "server/project/project_store.hpp"

namespace server::devops::domain::repository {
using ProjectMemeber = project::ProjectStore;  // they ask it IsMember only
}  // namespace server::devops::domain::repository
