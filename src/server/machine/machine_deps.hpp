#pragma once
// The names this feature takes from outside it, in one place: the SSH layer (src/base/ssh) and
// the project scope of the project feature. When those move, only this file changes.
#include "server/project/project_scope.hpp"

// Declared here so the alias below needs none of its headers.
namespace server::devops::infrastructure::machine {}

namespace server::machine {

// The SSH connection library (src/base/ssh): Connection, Session, SftpCli, SshError, ...
namespace ssh = ::server::devops::infrastructure::machine;

// Which projects an account sees, and where a record stands in them.
using ProjectScope = ::server::devops::domain::entity::ProjectScope;
using Placement = ::server::devops::domain::entity::Placement;

}  // namespace server::machine
