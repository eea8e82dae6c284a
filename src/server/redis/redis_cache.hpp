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
#include <future>
#include <map>
#include <memory>
#include <mutex>

#include "server/redis/redis_instance.hpp"
#include "base/redis/client.hpp"

namespace server::devops::application {

class RedisCache {
 public:
  using Build = std::function<std::shared_ptr<RedisInstance>()>;

  explicit RedisCache(infrastructure::redis::ClientSettings settings) : settings_(settings) {}
  ~RedisCache();  // closes every client
  RedisCache(const RedisCache&) = delete;
  RedisCache& operator=(const RedisCache&) = delete;

  // The settings every client of this cache is made with.
  const infrastructure::redis::ClientSettings& Settings() const { return settings_; }

  // The cached instance of `id`, else the one `build` makes (stored unless the id was closed
  // meanwhile). A failure of `build` is raised to every request that waited for it; nothing is
  // stored, so the next request tries again.
  std::shared_ptr<RedisInstance> Get(std::uint64_t id, const Build& build);
  // Removes the id's instance and closes its client; a build in flight for it is not cached.
  void Close(std::uint64_t id);
  // Cached instances.
  std::size_t Size() const;

 private:
  struct Slot {
    std::shared_ptr<RedisInstance> instance;
    std::shared_future<std::shared_ptr<RedisInstance>> pending;  // valid while a build runs
  };

  const infrastructure::redis::ClientSettings settings_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Slot>> slots_;
};

}  // namespace server::devops::application
