#include "server/db/db_module.hpp"

#include <string>
#include <utility>

namespace server::db {

namespace {
// What the pool was opened from: a changed digest means the cached pool is stale.
constexpr std::string_view kDbVersionsSql =
    "SELECT id, MD5(CONCAT_WS(CHAR(31), type, host, port, network, username, password, `database`, update_time)) "
    "FROM t_db";
}  // namespace

DbModule::DbModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets,
                   base::ctx::PermissionCodeRegistry& permissions, DbPoolSettings pools,
                   std::unique_ptr<base::cache::RecordChanges> own, base::cache::RecordChanges* changes)
    : ownChanges_(std::move(own)),
      changes_(changes ? *changes : *ownChanges_),
      store_(db),
      pools_(std::move(pools)),
      service_(store_, pools_, secrets, changes_),
      handlers_(service_, permissions) {
  changes_.Watch(std::string(kDbRecords), std::string(kDbVersionsSql), [this](std::uint64_t id) { pools_.Close(id); });
}

// Before the pools go: no close may reach them afterwards.
DbModule::~DbModule() { changes_.Unwatch(kDbRecords); }

std::vector<base::ctx::RouteTable> DbModule::Routes() {
  DbHandlers& h = handlers_;
  using base::ctx::Bind;
  // exec-sql demands db:sql:read; a statement that is no read also db:sql:write (DbService::RunSql).
  return {{"dbs", {
      //  method   path                 handler                                 log               code
      {"GET",    "",                  Bind(h, &DbHandlers::List),             "",               "db:list"},
      {"POST",   "",                  Bind(h, &DbHandlers::Save),             "保存数据库信息", "db:save"},
      {"DELETE", ":id",               Bind(h, &DbHandlers::Delete),           "删除数据库信息", "db:del"},
      {"GET",    ":dbId/exec-sql",    Bind(h, &DbHandlers::ExecSql),          "执行Sql语句",    "db:sql:read"},
      {"GET",    ":dbId/t-metadata",  Bind(h, &DbHandlers::TableMetadata),    "",               "db:meta"},
      {"GET",    ":dbId/c-metadata",  Bind(h, &DbHandlers::ColumnMetadata),   "",               "db:meta"},
      {"GET",    ":dbId/hint-tables", Bind(h, &DbHandlers::HintTables),       "",               "db:meta"},
      {"POST",   ":dbId/sql",         Bind(h, &DbHandlers::SaveSql),          "",               "db:sql:saved"},
      {"GET",    ":dbId/sql",         Bind(h, &DbHandlers::GetSql),           "",               "db:sql:saved"},
  }}};
}

}  // namespace server::db
