#pragma once
// The managed databases feature's long-lived parts, built in dependency order (members are
// destroyed in reverse: the handlers and the service first, then the pool cache, which closes
// every managed database's pool, then the store).
#include <memory>
#include <vector>

#include "base/cache/record_changes.hpp"
#include "base/ctx/permission.hpp"
#include "base/ctx/route.hpp"
#include "base/mysql/pool.hpp"
#include "server/db/db_handlers.hpp"
#include "server/db/db_pool_cache.hpp"
#include "server/db/db_service.hpp"
#include "server/db/db_store.hpp"

namespace base::utils {
class SecretBox;
}

namespace server::db {

class DbModule {
 public:
  // `db` is the console database, `secrets` protects the stored passwords, `permissions` is the
  // registry the permission check asks (exec-sql asks it for db:sql:write, every route for
  // project:all); all must outlive the module.
  // Edits are announced to `changes` (closing the database's pool wherever it is cached); without
  // it they are seen by this process only.
  DbModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets, base::ctx::PermissionCodeRegistry& permissions,
           DbPoolSettings pools, base::cache::RecordChanges& changes)
      : DbModule(db, secrets, permissions, std::move(pools), nullptr, &changes) {}
  DbModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets, base::ctx::PermissionCodeRegistry& permissions,
           DbPoolSettings pools = {})
      : DbModule(db, secrets, permissions, std::move(pools), std::make_unique<base::cache::LocalRecordChanges>(),
                 nullptr) {}
  ~DbModule();
  DbModule(const DbModule&) = delete;
  DbModule& operator=(const DbModule&) = delete;

  // The feature's route table (the router registers it under /api); the module must outlive the
  // served routes.
  std::vector<base::ctx::RouteTable> Routes();
  DbService& Service() { return service_; }
  DbPoolCache& Pools() { return pools_; }

 private:
  DbModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets, base::ctx::PermissionCodeRegistry& permissions,
           DbPoolSettings pools, std::unique_ptr<base::cache::RecordChanges> own, base::cache::RecordChanges* changes);

  std::unique_ptr<base::cache::RecordChanges> ownChanges_;  // when none was given
  base::cache::RecordChanges& changes_;
  DbStore store_;
  DbPoolCache pools_;
  DbService service_;
  DbHandlers handlers_;
};

}  // namespace server::db
