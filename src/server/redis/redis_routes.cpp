/*
 * Lists the routes of the redis group and hands them to the module's Routes(). RedisRoutes builds
 * the table from the module's handler object, and Routes() pairs it with the group name, so both
 * uses share one list.
 */
#include "server/redis/redis_routes.hpp"

#include "server/redis/redis_module.hpp"

namespace server::devops::routers {

std::vector<base::ctx::Route> RedisRoutes(RedisModule& m) {
  using base::ctx::Bind;
  // A reference to the module's own handler object, so the routes are bound to that object and not
  // to a local copy.
  apis::Redis& r = m.Api();
  // Reading keys and writing them need different codes: info, scan and the value GETs ask for
  // redis:data:read, while deleting a key and both value POSTs ask for redis:data:write.
  return {
      //  method   path                    handler                                log               code                token
      {"GET",    "",                       Bind(r, &apis::Redis::RedisList),      "",               "redis:list"},
      {"POST",   "",                       Bind(r, &apis::Redis::Save),           "保存redis信息",  "redis:save"},
      {"DELETE", ":id",                    Bind(r, &apis::Redis::DeleteRedis),    "删除redis信息",  "redis:del"},
      {"GET",    ":id/info",               Bind(r, &apis::Redis::RedisInfo),      "",               "redis:data:read"},
      {"GET",    ":id/scan/:cursor/:count", Bind(r, &apis::Redis::Scan),          "",               "redis:data:read"},
      {"DELETE", ":id/key",                Bind(r, &apis::Redis::DeleteKey),      "redis删除key",   "redis:data:write"},
      {"GET",    ":id/string-value",       Bind(r, &apis::Redis::GetStringValue), "",               "redis:data:read"},
      {"POST",   ":id/string-value",       Bind(r, &apis::Redis::SetStringValue), "",               "redis:data:write"},
      {"GET",    ":id/hash-value",         Bind(r, &apis::Redis::GetHashValue),   "",               "redis:data:read"},
      {"GET",    ":id/set-value",          Bind(r, &apis::Redis::GetSetValue),    "",               "redis:data:read"},
      // There is no writer of hash fields: the hash route writes a string value.
      {"POST",   ":id/hash-value",         Bind(r, &apis::Redis::SetStringValue), "",               "redis:data:write"},
      // Checks a JSON body against a fixed sample schema: no server, record or account involved.
      {"POST",   "test",                   Bind(r, &apis::Redis::Test),           "",               "",                 base::ctx::NoToken},
  };
}

}  // namespace server::devops::routers

namespace server::devops {

std::vector<base::ctx::RouteTable> RedisModule::Routes() {
  // One table with one group; the paths inside it are relative, so the empty path stands for the
  // group itself.
  return {{routers::kRedisGroup, routers::RedisRoutes(*this)}};
}

}  // namespace server::devops
