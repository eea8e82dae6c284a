#pragma once
// Handlers of the Redis routes: each binds its input, calls the service and writes the answer.
#include "base/ctx/permission.hpp"
#include "base/ctx/req_ctx.hpp"
#include "server/redis/redis_service.hpp"

namespace server::redis {

class RedisHandlers {
 public:
  // `permissions` (the registry the permission check asks; these handlers ask it for
  // project:all) must outlive the handlers.
  RedisHandlers(RedisService& service, base::ctx::PermissionCodeRegistry& permissions)
      : service_(service), permissions_(permissions) {}

  void List(base::ctx::ReqCtx& rc);
  void Save(base::ctx::ReqCtx& rc);
  void Delete(base::ctx::ReqCtx& rc);

  void Info(base::ctx::ReqCtx& rc);
  void Scan(base::ctx::ReqCtx& rc);
  void DeleteKey(base::ctx::ReqCtx& rc);
  void GetStringValue(base::ctx::ReqCtx& rc);
  // Also serves the hash-value POST route: there is no writer of hash fields.
  void SetStringValue(base::ctx::ReqCtx& rc);
  void GetHashValue(base::ctx::ReqCtx& rc);
  void GetSetValue(base::ctx::ReqCtx& rc);

  // Checks the body against the sample product schema (open without a token).
  void Test(base::ctx::ReqCtx& rc);

 private:
  ProjectScope Scope(const base::ctx::ReqCtx& rc);

  RedisService& service_;
  base::ctx::PermissionCodeRegistry& permissions_;
};

}  // namespace server::redis
