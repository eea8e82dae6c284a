#pragma once
// Handlers of the Redis registry, key browsing and editing, and the JSON Schema test route.
#include "base/ctx/permission.hpp"
#include "base/ctx/req_ctx.hpp"
#include "server/redis/redis_service.hpp"

namespace server::devops::apis {

class Redis {
 public:
  // `permissions` (the registry the permission check asks; these handlers ask it for
  // project:all) must outlive the handlers.
  Redis(application::Redis& redisApp, base::ctx::PermissionCodeRegistry& permissions)
      : RedisApp(redisApp), Permissions(permissions) {}

  void RedisList(base::ctx::ReqCtx& rc);
  void Save(base::ctx::ReqCtx& rc);
  void DeleteRedis(base::ctx::ReqCtx& rc);

  void RedisInfo(base::ctx::ReqCtx& rc);
  void Scan(base::ctx::ReqCtx& rc);
  void DeleteKey(base::ctx::ReqCtx& rc);
  void GetStringValue(base::ctx::ReqCtx& rc);
  // Also serves the hash-value POST route: there is no writer of hash fields.
  void SetStringValue(base::ctx::ReqCtx& rc);
  void GetHashValue(base::ctx::ReqCtx& rc);
  void GetSetValue(base::ctx::ReqCtx& rc);

  // Checks the body against the sample product schema (open without a token).
  void Test(base::ctx::ReqCtx& rc);

  application::Redis& RedisApp;
  base::ctx::PermissionCodeRegistry& Permissions;
};

// The sample schema of the test route (JSON Schema draft 4).
extern const std::string_view kSampleProductSchema;

}  // namespace server::devops::apis
