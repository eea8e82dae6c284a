#include "server/redis/redis_module.hpp"

#include "base/utils/secret.hpp"

namespace server::devops {

namespace {
// What the client was made from: a changed digest means the cached client is stale.
constexpr std::string_view kRedisVersionsSql =
    "SELECT id, MD5(CONCAT_WS(CHAR(31), host, password, db, update_time)) FROM t_redis";
}  // namespace

RedisModule::RedisModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets,
                         base::ctx::PermissionCodeRegistry& permissions, infrastructure::redis::ClientSettings clients,
                         std::unique_ptr<base::cache::RecordChanges> own, base::cache::RecordChanges* changes,
                         std::optional<application::ReservedRedis> reserved)
    : ownChanges_(std::move(own)),
      changes_(changes ? *changes : *ownChanges_),
      repo_(db),
      members_(db),
      cache_(clients),
      app_(application::NewRedisApp(repo_, members_, cache_, secrets, changes_, std::move(reserved))),
      api_(*app_, permissions) {
  changes_.Watch(std::string(application::kRedisRecords), std::string(kRedisVersionsSql),
                 [this](std::uint64_t id) { cache_.Close(id); });
}

// Before the cache goes: no close may reach it afterwards.
RedisModule::~RedisModule() { changes_.Unwatch(application::kRedisRecords); }

}  // namespace server::devops
