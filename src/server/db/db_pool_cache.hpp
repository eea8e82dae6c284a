#pragma once
// The process-wide cache of open pools to managed databases: one DbInstance per database record,
// opened on first use and kept until the record is edited or deleted (Close) or the cache is
// destroyed, which closes every pool it holds.
//
// Opening is single-flight: while one request opens the pool of an id, later requests for the same
// id wait for that outcome instead of opening pools of their own. A Close while the pool is being
// opened wins: the pool that comes out serves only the requests already waiting for it and is not
// cached, so it closes when they are done.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/cache/client_cache.hpp"
#include "base/mysql/options.hpp"
#include "server/db/db_instance.hpp"

namespace server::db {

struct DbPoolSettings {
  // A connection is reused for at most this long after it was opened.
  std::chrono::milliseconds maxLifetime{100'000};
  int maxOpen = 2;
  int maxIdle = 1;
  // A server that does not answer fails the request within these, never holding a worker.
  std::chrono::milliseconds connectTimeout{5'000};
  std::chrono::milliseconds readTimeout{30'000};
  std::chrono::milliseconds writeTimeout{30'000};
  // How long a request waits for one of the maxOpen connections of a busy database.
  std::chrono::milliseconds waitTimeout{10'000};
};

class DbPoolCache {
 public:
  using Opener = std::function<std::shared_ptr<DbInstance>()>;

  explicit DbPoolCache(DbPoolSettings settings = {});
  DbPoolCache(const DbPoolCache&) = delete;
  DbPoolCache& operator=(const DbPoolCache&) = delete;

  [[nodiscard]] const DbPoolSettings& Settings() const { return settings_; }
  // Connection settings of a managed database's pool: these limits and time-outs, nothing else
  // (LOAD DATA LOCAL and multi-statements are always off in base::mysql).
  [[nodiscard]] base::mysql::Options OptionsFor(std::string_view host, unsigned port, std::string_view user,
                                                std::string_view password, std::string_view database) const;

  // The cached instance of the id, or the one `open` makes (run once per id at a time, outside
  // the cache's lock). What `open` raises is raised to every request that waited for it, and
  // nothing is cached.
  std::shared_ptr<DbInstance> GetOrOpen(std::uint64_t id, const Opener& open) { return pools_.Get(id, open); }
  // The cached instance of the id, or null.
  [[nodiscard]] std::shared_ptr<DbInstance> Find(std::uint64_t id) const { return pools_.Find(id); }
  // Drops the id's instance and closes its pool; a pool being opened for it is not cached.
  void Close(std::uint64_t id) { pools_.Close(id); }
  // Ids with a cached or opening instance.
  [[nodiscard]] std::size_t Size() const { return pools_.Size() + pools_.Building(); }
  // Connections of the open pools running a statement now.
  [[nodiscard]] std::size_t BusyConnections() const;

 private:
  const DbPoolSettings settings_;
  // Destroyed first: closes every pool it holds.
  base::cache::ClientCache<std::uint64_t, DbInstance> pools_;
};

}  // namespace server::db
