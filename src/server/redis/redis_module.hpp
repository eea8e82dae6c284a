#pragma once
// The Redis feature's long-lived parts, built in dependency order (members are destroyed in
// reverse: the handlers and the service first, then the client cache, which closes every client,
// then the store).
#include <memory>
#include <optional>
#include <vector>

#include "base/cache/record_changes.hpp"
#include "base/ctx/permission.hpp"
#include "base/ctx/route.hpp"
#include "base/mysql/pool.hpp"
#include "base/redis/client.hpp"
#include "server/redis/redis_cache.hpp"
#include "server/redis/redis_handlers.hpp"
#include "server/redis/redis_service.hpp"
#include "server/redis/redis_store.hpp"

namespace base::utils {
class SecretBox;
}

namespace server::redis {

class RedisModule {
 public:
  // `db`, `secrets` and `permissions` (the registry the permission check asks; the routes ask it
  // for project:all) must outlive the module.
  // Edits are announced to `changes` (closing the record's client wherever it is cached); without
  // it they are seen by this process only. No record may name `reserved` (the Redis of the shared
  // state, in cluster mode).
  RedisModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets,
              base::ctx::PermissionCodeRegistry& permissions, rds::ClientSettings clients,
              base::cache::RecordChanges& changes, std::optional<ReservedRedis> reserved = std::nullopt)
      : RedisModule(db, secrets, permissions, clients, nullptr, &changes, std::move(reserved)) {}
  RedisModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets,
              base::ctx::PermissionCodeRegistry& permissions, rds::ClientSettings clients = {})
      : RedisModule(db, secrets, permissions, clients, std::make_unique<base::cache::LocalRecordChanges>(), nullptr) {}
  ~RedisModule();
  RedisModule(const RedisModule&) = delete;
  RedisModule& operator=(const RedisModule&) = delete;

  // The feature's route table (the router registers it under /api); the module must outlive the
  // served routes.
  std::vector<base::ctx::RouteTable> Routes();
  RedisService& Service() { return service_; }
  RedisCache& Cache() { return cache_; }

 private:
  RedisModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets,
              base::ctx::PermissionCodeRegistry& permissions, rds::ClientSettings clients,
              std::unique_ptr<base::cache::RecordChanges> own, base::cache::RecordChanges* changes,
              std::optional<ReservedRedis> reserved = std::nullopt);

  std::unique_ptr<base::cache::RecordChanges> ownChanges_;  // when none was given
  base::cache::RecordChanges& changes_;
  RedisStore store_;
  RedisCache cache_;
  RedisService service_;
  RedisHandlers handlers_;
};

}  // namespace server::redis
