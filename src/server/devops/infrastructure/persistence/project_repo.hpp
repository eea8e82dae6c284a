#pragma once
#include "server/devops/domain/repository/project.hpp"

namespace server::devops::infrastructure::persistence {

// The process-wide repositories.
domain::repository::Project& ProjectRepo();
domain::repository::ProjectEnv& ProjectEnvRepo();
domain::repository::ProjectMemeber& ProjectMemberRepo();

}  // namespace server::devops::infrastructure::persistence
