/*
 * Sets up the client cache so that a dropped instance has its client closed.
 */
#include "server/redis/redis_cache.hpp"

namespace server::redis {

RedisCache::RedisCache(rds::ClientSettings settings)
    : settings_(settings),
      clients_([](std::uint64_t, const std::shared_ptr<RedisInstance>& instance) { instance->Cli().Close(); }) {}

}  // namespace server::redis
