#pragma once
// The open Redis clients, one per record id, kept until their record is edited or deleted.
//
// One build per id: when several first requests for an id arrive together, one of them makes the
// client and the others wait for it and share it (or its failure); no client is made twice and
// none is left open outside the cache. A close while a build is running detaches that build:
// its client serves the request that made it and is closed with it, and is never cached, so a
// client made from a record's old settings cannot stay behind after an edit.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/cache/client_cache.hpp"
#include "server/redis/redis_instance.hpp"
#include "base/redis/client.hpp"

namespace server::redis {

class RedisCache {
 public:
  using Build = std::function<std::shared_ptr<RedisInstance>()>;

  explicit RedisCache(rds::ClientSettings settings);
  // The destructor closes every client.
  RedisCache(const RedisCache&) = delete;
  RedisCache& operator=(const RedisCache&) = delete;

  // The settings every client of this cache is made with.
  const rds::ClientSettings& Settings() const { return settings_; }

  // The cached instance of `id`, else the one `build` makes (stored unless the id was closed
  // meanwhile). A failure of `build` is raised to every request that waited for it; nothing is
  // stored, so the next request tries again.
  std::shared_ptr<RedisInstance> Get(std::uint64_t id, const Build& build) { return clients_.Get(id, build); }
  // Removes the id's instance and closes its client; a build in flight for it is not cached.
  void Close(std::uint64_t id) { clients_.Close(id); }
  // Cached instances.
  std::size_t Size() const { return clients_.Size(); }

 private:
  const rds::ClientSettings settings_;
  base::cache::ClientCache<std::uint64_t, RedisInstance> clients_;
};

}  // namespace server::redis
