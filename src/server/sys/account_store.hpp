#pragma once
#include <memory>

#include "base/mysql/pool.hpp"
#include "server/sys/account_repository.hpp"

namespace server::sys::infrastructure::persistence {

// Over the console database, which must outlive it.
std::unique_ptr<domain::repository::Account> NewAccountRepo(base::mysql::Pool& db);

}  // namespace server::sys::infrastructure::persistence
