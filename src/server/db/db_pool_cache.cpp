/*
 * Builds the connection options of every managed database from one set of limits, and counts the
 * connections in use across the cached pools.
 */
#include "server/db/db_pool_cache.hpp"

#include <utility>

namespace server::db {

// The cache closes a dropped instance through this callback. A request still holding the shared
// pointer keeps the object alive, but its later statements fail.
DbPoolCache::DbPoolCache(DbPoolSettings settings)
    : settings_(std::move(settings)),
      pools_([](std::uint64_t, const std::shared_ptr<DbInstance>& db) { db->Close(); }) {}

base::mysql::Options DbPoolCache::OptionsFor(std::string_view host, unsigned port, std::string_view user,
                                             std::string_view password, std::string_view database) const {
  base::mysql::Options o;
  o.host = std::string(host);
  o.port = port;
  o.user = std::string(user);
  o.password = std::string(password);
  o.database = std::string(database);
  o.connectTimeout = settings_.connectTimeout;
  o.readTimeout = settings_.readTimeout;
  o.writeTimeout = settings_.writeTimeout;
  o.waitTimeout = settings_.waitTimeout;
  o.maxOpen = settings_.maxOpen;
  o.maxIdle = settings_.maxIdle;
  o.maxLifetime = settings_.maxLifetime;
  return o;
}

// Sums open minus idle per pool: 2 open with 1 idle adds 1. The comparison keeps a negative
// difference from wrapping into a huge count.
std::size_t DbPoolCache::BusyConnections() const {
  std::size_t n = 0;
  for (const auto& [id, db] : pools_.Cached()) {
    const auto st = db->Pool().Stats();
    if (st.open > st.idle) n += static_cast<std::size_t>(st.open - st.idle);
  }
  return n;
}

}  // namespace server::db
