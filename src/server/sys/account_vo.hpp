#pragma once
// Answer shapes of account administration.
#include "server/sys/rows.hpp"

namespace server::sys::apis::vo {

using AccountManageVO = domain::entity::AccountListRow;
using AccountRoleVO = domain::entity::AccountRoleRow;

}  // namespace server::sys::apis::vo
