#pragma once
// Handlers of the managed database routes: the registry, SQL execution, schema metadata and
// completion hints, saved SQL.
#include <string_view>

#include "base/ctx/permission.hpp"
#include "base/ctx/req_ctx.hpp"
#include "server/db/db_service.hpp"

namespace server::devops::apis {

// What exec-sql asks of an account for a statement that is no read (IsReadSql), beyond the
// route's db:sql:read.
inline constexpr std::string_view kSqlWriteCode = "db:sql:write";

class Db {
 public:
  // `permissions` (the registry the permission check asks) must outlive the handlers.
  Db(application::Db& dbApp, base::ctx::PermissionCodeRegistry& permissions)
      : DbApp(dbApp), Permissions(permissions) {}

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
  base::ctx::PermissionCodeRegistry& Permissions;
};

}  // namespace server::devops::apis
