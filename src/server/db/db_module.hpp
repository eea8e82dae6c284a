#pragma once
// The managed databases feature's long-lived parts, built in dependency order (members are
// destroyed in reverse: the api and the service first, then the pool cache, which closes every
// managed database's pool, then the repositories).
#include <memory>
#include <vector>

#include "base/ctx/route.hpp"
#include "base/cache/record_changes.hpp"
#include "base/ctx/permission.hpp"
#include "base/mysql/pool.hpp"
#include "server/db/db_handlers.hpp"
#include "server/db/db_service.hpp"
#include "server/db/db_pool_cache.hpp"
#include "server/db/db_store.hpp"
#include "server/project/project_store.hpp"

namespace base::utils {
class SecretBox;
}

namespace server::devops {

class DbModule {
 public:
  // `db` is the console database, `secrets` protects the stored passwords, `permissions` is the
  // registry the permission check asks (exec-sql asks it for db:sql:write, every route for
  // project:all); all must outlive the module.
  // Edits are announced to `changes` (closing the database's pool wherever it is cached); without
  // it they are seen by this process only.
  DbModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets, base::ctx::PermissionCodeRegistry& permissions,
           infrastructure::db::DbPoolSettings pools, base::cache::RecordChanges& changes)
      : DbModule(db, secrets, permissions, std::move(pools), nullptr, &changes) {}
  DbModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets, base::ctx::PermissionCodeRegistry& permissions,
           infrastructure::db::DbPoolSettings pools = {})
      : DbModule(db, secrets, permissions, std::move(pools), std::make_unique<base::cache::LocalRecordChanges>(),
                 nullptr) {}
  ~DbModule();
  DbModule(const DbModule&) = delete;
  DbModule& operator=(const DbModule&) = delete;

  // The feature's route tables (the router registers them under /api); the module must outlive
  // the served routes.
  std::vector<base::ctx::RouteTable> Routes();
  application::Db& DbApp() { return *app_; }
  apis::Db& Api() { return api_; }
  infrastructure::db::DbPoolCache& Pools() { return pools_; }

 private:
  DbModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets, base::ctx::PermissionCodeRegistry& permissions,
           infrastructure::db::DbPoolSettings pools, std::unique_ptr<base::cache::RecordChanges> own,
           base::cache::RecordChanges* changes);

  std::unique_ptr<base::cache::RecordChanges> ownChanges_;  // when none was given
  base::cache::RecordChanges& changes_;
  infrastructure::persistence::DbRepo dbs_;
  infrastructure::persistence::DbSqlRepo sqls_;
  infrastructure::persistence::ProjectMemberRepo members_;  // the projects of an account's scope
  infrastructure::db::DbPoolCache pools_;
  std::unique_ptr<application::Db> app_;
  apis::Db api_;
};

}  // namespace server::devops
