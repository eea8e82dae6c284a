#pragma once
// The console database handle: one process-wide pool, set once by ConnectMysql at start-up (tests
// set their own) and only read afterwards.
#include <memory>
#include <stdexcept>

#include "base/mysql/pool.hpp"

namespace base::global {

namespace detail {
inline std::shared_ptr<mysql::Pool>& DbSlot() {
  static std::shared_ptr<mysql::Pool> pool;
  return pool;
}
}  // namespace detail

inline void SetDb(std::shared_ptr<mysql::Pool> pool) { detail::DbSlot() = std::move(pool); }
inline bool HasDb() { return detail::DbSlot() != nullptr; }
// Throws std::logic_error before SetDb: a statement before start-up finished is a programming error.
inline mysql::Pool& Db() {
  auto& p = detail::DbSlot();
  if (!p) throw std::logic_error("console database is not open");
  return *p;
}

}  // namespace base::global
