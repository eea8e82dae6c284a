#pragma once
// Handlers of the managed database routes: the registry, SQL execution, schema metadata and
// completion hints, saved SQL. Each binds the request, calls the service and writes its answer.
#include "base/ctx/permission.hpp"
#include "base/ctx/req_ctx.hpp"
#include "server/db/db_service.hpp"

namespace server::db {

class DbHandlers {
 public:
  // `permissions` (the registry the permission check asks) must outlive the handlers.
  DbHandlers(DbService& service, base::ctx::PermissionCodeRegistry& permissions)
      : service_(service), permissions_(permissions) {}

  void List(base::ctx::ReqCtx& rc);
  void Save(base::ctx::ReqCtx& rc);
  void Delete(base::ctx::ReqCtx& rc);
  void ExecSql(base::ctx::ReqCtx& rc);
  void TableMetadata(base::ctx::ReqCtx& rc);
  void ColumnMetadata(base::ctx::ReqCtx& rc);
  void HintTables(base::ctx::ReqCtx& rc);
  void SaveSql(base::ctx::ReqCtx& rc);
  void GetSql(base::ctx::ReqCtx& rc);

 private:
  ProjectScope Scope(const base::ctx::ReqCtx& rc) const;

  DbService& service_;
  base::ctx::PermissionCodeRegistry& permissions_;
};

}  // namespace server::db
