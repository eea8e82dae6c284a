/*
 * Binds the HTTP routes under the api group's redis prefix to methods of the Redis API object, one
 * table row per method and path.
 */
#include "server/devops/routers/redis_router.hpp"

#include "base/ctx/route.hpp"
#include "server/devops/redis_module.hpp"

namespace server::devops::routers {

void InitRedisRouter(base::http::RouterGroup& api, RedisModule& m) {
  using base::ctx::Bind;
  // The bound handlers refer to this object, so m has to outlive the engine that holds the routes.
  apis::Redis& r = m.Api();
  auto g = api.Group("redis");
  // Paths are relative to the group: under /api, ":id/info" is served as /api/redis/:id/info.
  // Trailing columns may be left out; the test row fills log and code with empty texts because
  // NoToken belongs in the last column.
  base::ctx::RegisterRoutes(g, {
      //  method   path                    handler                                log               code  token
      {"GET",    "",                       Bind(r, &apis::Redis::RedisList)},
      {"POST",   "",                       Bind(r, &apis::Redis::Save),           "保存redis信息"},
      {"DELETE", ":id",                    Bind(r, &apis::Redis::DeleteRedis),    "删除redis信息"},
      {"GET",    ":id/info",               Bind(r, &apis::Redis::RedisInfo)},
      {"GET",    ":id/scan/:cursor/:count", Bind(r, &apis::Redis::Scan)},
      {"DELETE", ":id/key",                Bind(r, &apis::Redis::DeleteKey),      "redis删除key"},
      {"GET",    ":id/string-value",       Bind(r, &apis::Redis::GetStringValue)},
      {"POST",   ":id/string-value",       Bind(r, &apis::Redis::SetStringValue)},
      {"GET",    ":id/hash-value",         Bind(r, &apis::Redis::GetHashValue)},
      {"GET",    ":id/set-value",          Bind(r, &apis::Redis::GetSetValue)},
      // There is no writer of hash fields: the hash route writes a string value.
      {"POST",   ":id/hash-value",         Bind(r, &apis::Redis::SetStringValue)},
      {"POST",   "test",                   Bind(r, &apis::Redis::Test),           "",               "",   base::ctx::NoToken},
  });
}

}  // namespace server::devops::routers
