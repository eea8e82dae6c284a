/*
 * Maps paths under dbs to the handlers that DbModule owns. One table holds every route, and
 * RegisterRoutes adds it to the group in a single call.
 */
#include "server/devops/routers/db_router.hpp"

#include "base/ctx/route.hpp"
#include "server/devops/db_module.hpp"

namespace server::devops::routers {

void InitDbRouter(base::http::RouterGroup& api, DbModule& m) {
  apis::Db& d = m.Api();
  using base::ctx::Bind;
  auto g = api.Group("dbs");
  // Paths are relative to the group, and the method tells apart rows that share one: for database
  // 7, POST dbs/7/sql reaches SaveSql and GET dbs/7/sql reaches GetSql.
  base::ctx::RegisterRoutes(g, {
      //  method   path                 handler                         log
      {"GET",    "",                  Bind(d, &apis::Db::Dbs)},
      {"POST",   "",                  Bind(d, &apis::Db::Save),        "保存数据库信息"},
      {"DELETE", ":id",               Bind(d, &apis::Db::DeleteDb),    "删除数据库信息"},
      {"GET",    ":dbId/exec-sql",    Bind(d, &apis::Db::ExecSql),     "执行Sql语句"},
      {"GET",    ":dbId/t-metadata",  Bind(d, &apis::Db::TableMA)},
      {"GET",    ":dbId/c-metadata",  Bind(d, &apis::Db::ColumnMA)},
      {"GET",    ":dbId/hint-tables", Bind(d, &apis::Db::HintTables)},
      {"POST",   ":dbId/sql",         Bind(d, &apis::Db::SaveSql)},
      {"GET",    ":dbId/sql",         Bind(d, &apis::Db::GetSql)},
  });
}

}  // namespace server::devops::routers
