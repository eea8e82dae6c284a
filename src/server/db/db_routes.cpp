/*
 * Maps the managed database paths to methods of the module's API object, each row pairing a
 * handler with its log text and permission code. The module's Routes() then wraps these rows in a
 * single table under the group name, so ":dbId/exec-sql" is served below "dbs".
 */
#include "server/db/db_routes.hpp"

#include "server/db/db_module.hpp"

namespace server::devops::routers {

std::vector<base::ctx::Route> DbRoutes(DbModule& m) {
  // The rows are bound to this object, which belongs to the module, so the module must outlive the
  // routes.
  apis::Db& d = m.Api();
  using base::ctx::Bind;
  // exec-sql demands db:sql:read; a statement that is no read also db:sql:write (apis::Db).
  return {
      //  method   path                 handler                         log               code
      {"GET",    "",                  Bind(d, &apis::Db::Dbs),         "",               "db:list"},
      {"POST",   "",                  Bind(d, &apis::Db::Save),        "保存数据库信息", "db:save"},
      {"DELETE", ":id",               Bind(d, &apis::Db::DeleteDb),    "删除数据库信息", "db:del"},
      {"GET",    ":dbId/exec-sql",    Bind(d, &apis::Db::ExecSql),     "执行Sql语句",    "db:sql:read"},
      {"GET",    ":dbId/t-metadata",  Bind(d, &apis::Db::TableMA),     "",               "db:meta"},
      {"GET",    ":dbId/c-metadata",  Bind(d, &apis::Db::ColumnMA),    "",               "db:meta"},
      {"GET",    ":dbId/hint-tables", Bind(d, &apis::Db::HintTables),  "",               "db:meta"},
      {"POST",   ":dbId/sql",         Bind(d, &apis::Db::SaveSql),     "",               "db:sql:saved"},
      {"GET",    ":dbId/sql",         Bind(d, &apis::Db::GetSql),      "",               "db:sql:saved"},
  };
}

}  // namespace server::devops::routers

namespace server::devops {

// The outer braces make a list of one table, whose first part is the group and second its rows.
std::vector<base::ctx::RouteTable> DbModule::Routes() { return {{routers::kDbGroup, routers::DbRoutes(*this)}}; }

}  // namespace server::devops
