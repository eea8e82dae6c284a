#pragma once
// Opening the console database at start-up.
#include <memory>
#include <optional>

#include "base/config/config.hpp"
#include "base/mysql/pool.hpp"

namespace base::starter {

// Opens the pool of the mysql section `m` (connecting once, so a bad address or login fails
// here), applies max-idle-conns and max-open-conns and returns it. A missing section or db-name, or a failed connection, is logged at panic level, which raises
// base::logger::PanicError and so stops start-up.
std::shared_ptr<mysql::Pool> ConnectMysql(const std::optional<config::Mysql>& m);

}  // namespace base::starter
