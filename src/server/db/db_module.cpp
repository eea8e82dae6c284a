#include "server/db/db_module.hpp"

#include <utility>

namespace server::devops {

namespace {
// What the pool was opened from: a changed digest means the cached pool is stale.
constexpr std::string_view kDbVersionsSql =
    "SELECT id, MD5(CONCAT_WS(CHAR(31), type, host, port, network, username, password, `database`, update_time)) "
    "FROM t_db";
}  // namespace

DbModule::DbModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets,
                   base::ctx::PermissionCodeRegistry& permissions, infrastructure::db::DbPoolSettings pools,
                   std::unique_ptr<base::cache::RecordChanges> own, base::cache::RecordChanges* changes)
    : ownChanges_(std::move(own)),
      changes_(changes ? *changes : *ownChanges_),
      dbs_(db),
      sqls_(db),
      members_(db),
      pools_(std::move(pools)),
      app_(application::NewDbApp(dbs_, sqls_, members_, pools_, secrets, changes_)),
      api_(*app_, permissions) {
  changes_.Watch(std::string(application::kDbRecords), std::string(kDbVersionsSql),
                 [this](std::uint64_t id) { pools_.Close(id); });
}

// Before the pools go: no close may reach them afterwards.
DbModule::~DbModule() { changes_.Unwatch(application::kDbRecords); }

}  // namespace server::devops
