/*
 * Wires the Redis feature together and publishes its routes. The constructor builds store, cache,
 * service and handlers on one another, then watches for record changes so that an edited or
 * deleted record loses its cached client. The destructor ends that watch first, and Routes() ties
 * paths to the handlers this module owns.
 */
#include "server/redis/redis_module.hpp"

#include "base/utils/secret.hpp"

namespace server::redis {

// Both public constructors end here, one with `changes` and the other with `own`; one of the two
// must be non-null, or changes_ would bind to nothing. ownChanges_ has to stay declared before
// changes_, which may refer to the object it owns.
RedisModule::RedisModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets,
                         base::ctx::PermissionCodeRegistry& permissions, rds::ClientSettings clients,
                         std::unique_ptr<base::cache::RecordChanges> own, base::cache::RecordChanges* changes,
                         std::optional<ReservedRedis> reserved)
    : ownChanges_(std::move(own)),
      changes_(changes ? *changes : *ownChanges_),
      store_(db),
      cache_(clients),
      service_(store_, cache_, secrets, changes_, std::move(reserved)),
      handlers_(service_, permissions) {
  // Registered last, when cache_ already exists for the callback to use. The callback holds
  // `this`, so the module must stay at its address until Unwatch.
  changes_.Watch(std::string(kRedisRecords), std::string(RedisStore::kVersionsSql),
                 [this](std::uint64_t id) { cache_.Close(id); });
}

// Before the cache goes: no close may reach it afterwards.
RedisModule::~RedisModule() { changes_.Unwatch(kRedisRecords); }

std::vector<base::ctx::RouteTable> RedisModule::Routes() {
  using base::ctx::Bind;
  RedisHandlers& h = handlers_;
  // The group name prefixes the paths: ":id/info" is served as redis/:id/info and asks for
  // redis:data:read. The names after the colons are the ones the handlers read, so "id", "cursor"
  // and "count" must match there.
  return {{"redis", {
      //  method   path                     handler                                  log               code                token
      {"GET",    "",                        Bind(h, &RedisHandlers::List),           "",               "redis:list"},
      {"POST",   "",                        Bind(h, &RedisHandlers::Save),           "保存redis信息",  "redis:save"},
      {"DELETE", ":id",                     Bind(h, &RedisHandlers::Delete),         "删除redis信息",  "redis:del"},
      {"GET",    ":id/info",                Bind(h, &RedisHandlers::Info),           "",               "redis:data:read"},
      {"GET",    ":id/scan/:cursor/:count", Bind(h, &RedisHandlers::Scan),           "",               "redis:data:read"},
      {"DELETE", ":id/key",                 Bind(h, &RedisHandlers::DeleteKey),      "redis删除key",   "redis:data:write"},
      {"GET",    ":id/string-value",        Bind(h, &RedisHandlers::GetStringValue), "",               "redis:data:read"},
      {"POST",   ":id/string-value",        Bind(h, &RedisHandlers::SetStringValue), "",               "redis:data:write"},
      {"GET",    ":id/hash-value",          Bind(h, &RedisHandlers::GetHashValue),   "",               "redis:data:read"},
      {"GET",    ":id/set-value",           Bind(h, &RedisHandlers::GetSetValue),    "",               "redis:data:read"},
      // There is no writer of hash fields: the hash route writes a string value.
      {"POST",   ":id/hash-value",          Bind(h, &RedisHandlers::SetStringValue), "",               "redis:data:write"},
      // Checks a JSON body against a fixed sample schema: no server, record or account involved.
      {"POST",   "test",                    Bind(h, &RedisHandlers::Test),           "",               "",                 base::ctx::NoToken},
  }}};
}

}  // namespace server::redis
