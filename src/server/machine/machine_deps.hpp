#pragma once
// The names this feature takes from outside it, in one place: the SSH layer (src/base/ssh) and
// the project scope of the project feature. When those move, only this file changes.
#include "server/project/project_scope.hpp"

// Declared here so the alias below needs none of its headers.
namespace base::ssh {}

namespace server::machine {

// The SSH connection library (src/base/ssh): Connection, Session, SftpCli, SshError, ...
namespace ssh = ::base::ssh;

// Which projects an account sees, and where a record stands in them.
using ProjectScope = ::server::project::ProjectScope;
using Placement = ::server::project::Placement;

}  // namespace server::machine
