#pragma once
// Answer shapes of account administration.
#include "server/sys/rows.hpp"

namespace server::sys {

using AccountManageVO = AccountListRow;
using AccountRoleVO = AccountRoleRow;

}  // namespace server::sys
