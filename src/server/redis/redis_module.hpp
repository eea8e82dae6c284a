#pragma once
// The Redis feature's long-lived parts, built in dependency order and destroyed in reverse: the
// repository, the client cache (closing every client when it goes), the service and the handlers.
#include <memory>
#include <vector>
#include <optional>

#include "base/ctx/route.hpp"
#include "base/cache/record_changes.hpp"
#include "base/ctx/permission.hpp"
#include "base/mysql/pool.hpp"
#include "server/redis/redis_handlers.hpp"
#include "server/redis/redis_service.hpp"
#include "server/redis/redis_cache.hpp"
#include "server/project/project_store.hpp"
#include "server/redis/redis_store.hpp"
#include "base/redis/client.hpp"

namespace base::utils {
class SecretBox;
}

namespace server::devops {

class RedisModule {
 public:
  // `db`, `secrets` and `permissions` (the registry the permission check asks; the routes ask it
  // for project:all) must outlive the module.
  // Edits are announced to `changes` (closing the record's client wherever it is cached); without
  // it they are seen by this process only. No record may name `reserved` (the Redis of the shared
  // state, in cluster mode).
  RedisModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets,
              base::ctx::PermissionCodeRegistry& permissions, infrastructure::redis::ClientSettings clients,
              base::cache::RecordChanges& changes, std::optional<application::ReservedRedis> reserved = std::nullopt)
      : RedisModule(db, secrets, permissions, clients, nullptr, &changes, std::move(reserved)) {}
  RedisModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets,
              base::ctx::PermissionCodeRegistry& permissions, infrastructure::redis::ClientSettings clients = {})
      : RedisModule(db, secrets, permissions, clients, std::make_unique<base::cache::LocalRecordChanges>(), nullptr) {}
  ~RedisModule();
  RedisModule(const RedisModule&) = delete;
  RedisModule& operator=(const RedisModule&) = delete;

  // The feature's route tables (the router registers them under /api); the module must outlive
  // the served routes.
  std::vector<base::ctx::RouteTable> Routes();
  application::Redis& RedisApp() { return *app_; }
  apis::Redis& Api() { return api_; }
  application::RedisCache& Cache() { return cache_; }

 private:
  RedisModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets,
              base::ctx::PermissionCodeRegistry& permissions, infrastructure::redis::ClientSettings clients,
              std::unique_ptr<base::cache::RecordChanges> own, base::cache::RecordChanges* changes,
              std::optional<application::ReservedRedis> reserved = std::nullopt);

  std::unique_ptr<base::cache::RecordChanges> ownChanges_;  // when none was given
  base::cache::RecordChanges& changes_;
  infrastructure::persistence::RedisRepo repo_;
  infrastructure::persistence::ProjectMemberRepo members_;  // the projects of an account's scope
  application::RedisCache cache_;
  std::unique_ptr<application::Redis> app_;
  apis::Redis api_;
};

}  // namespace server::devops
