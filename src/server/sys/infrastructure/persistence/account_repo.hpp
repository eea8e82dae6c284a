#pragma once
#include "server/sys/domain/repository/account.hpp"

namespace server::sys::infrastructure::persistence {

// The process-wide account repository.
domain::repository::Account& AccountDao();

}  // namespace server::sys::infrastructure::persistence
