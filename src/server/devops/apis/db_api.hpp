#pragma once
// Handlers of the managed database routes: the registry, SQL execution, schema metadata and
// completion hints, saved SQL.
#include "base/ctx/req_ctx.hpp"
#include "server/devops/application/db_app.hpp"

namespace server::devops::apis {

class Db {
 public:
  explicit Db(application::Db& dbApp) : DbApp(dbApp) {}

  void Dbs(base::ctx::ReqCtx& rc);
  void Save(base::ctx::ReqCtx& rc);
  void DeleteDb(base::ctx::ReqCtx& rc);
  void ExecSql(base::ctx::ReqCtx& rc);
  void TableMA(base::ctx::ReqCtx& rc);
  void ColumnMA(base::ctx::ReqCtx& rc);
  void HintTables(base::ctx::ReqCtx& rc);
  void SaveSql(base::ctx::ReqCtx& rc);
  void GetSql(base::ctx::ReqCtx& rc);

  application::Db& DbApp;
};

}  // namespace server::devops::apis
