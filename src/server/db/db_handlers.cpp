/*
 * Turns requests on the managed database routes into service calls and the results into response
 * data. Each handler reads its input from the path, query or body and hands the service the
 * caller's project scope along with it. Handlers return nothing: the answer is left in rc.ResData,
 * and a refusal leaves as an exception.
 */
#include "server/db/db_handlers.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "base/biz/errors.hpp"
#include "base/model/describe.hpp"
#include "base/webx/webx.hpp"
#include "server/common/save_form.hpp"
#include "server/db/db_form.hpp"
#include "server/db/sql_answer.hpp"
#include "server/project/project_scope_of.hpp"

namespace server::db {

namespace {

// The database id of the path when it is a positive decimal integer.
std::optional<std::uint64_t> PathDbId(base::ctx::ReqCtx& rc) {
  // The sign is tested before the cast, since -1 would otherwise become 18446744073709551615.
  const std::int64_t id = base::webx::PathParamInt(*rc.WebCtx, "dbId");
  if (id <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(id);
}

// For the routes that cannot go on without a database; ExecSql calls PathDbId itself and leaves an
// absent id to the service.
std::uint64_t DbId(base::ctx::ReqCtx& rc) {
  const auto id = PathDbId(rc);
  if (!id) throw base::biz::ClientError("dbId错误");
  return *id;
}

// Routes with a token always carry the account; a missing one is a wiring fault, not a user's.
const base::model::LoginAccount& SignedIn(const base::ctx::ReqCtx& rc) {
  if (!rc.LoginAccount) throw base::biz::ClientError("token error");
  return *rc.LoginAccount;
}

// Spaces and line feeds only: tabs and carriage returns stay.
std::string_view TrimSql(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
  // The result still points into the caller's text, which has to outlive it.
  return s;
}

void SetData(base::ctx::ReqCtx& rc, boost::json::value v) { rc.ResData.Set(std::move(v), false); }

}  // namespace

ProjectScope DbHandlers::Scope(const base::ctx::ReqCtx& rc) const {
  return ::server::project::ScopeOf(permissions_, rc);
}

void DbHandlers::List(base::ctx::ReqCtx& rc) {
  auto& c = *rc.WebCtx;
  Db condition;
  condition.EnvId = static_cast<std::uint64_t>(base::webx::QueryInt(c, "envId", 0));
  condition.ProjectId = static_cast<std::uint64_t>(base::webx::QueryInt(c, "projectId", 0));
  condition.Database = c.Req().Query("database").value_or("");
  base::webx::BindQuery(c, condition);
  auto page = base::webx::GetPageParam(c);
  // The rows live only for this call, so the page is turned into JSON before it returns.
  std::vector<DbListRow> list;
  rc.ResData = service_.List(Scope(rc), std::move(condition), page, list).ToJson();
}

void DbHandlers::Save(base::ctx::ReqCtx& rc) {
  DbForm form;
  ::server::common::BindSaveForm(*rc.WebCtx, form);
  ::server::common::LogSave(rc, form);

  Db db = RecordOf(form);
  db.SetBaseInfo(rc.LoginAccount);
  service_.Save(db, form.KeepPassword, Scope(rc));
}

void DbHandlers::Delete(base::ctx::ReqCtx& rc) {
  const std::int64_t id = base::webx::PathParamInt(*rc.WebCtx, "id");
  // Set before the delete, so the id is on record as it was sent even when the service throws.
  rc.ReqParam = id;
  // A path that is no positive number names no record.
  service_.Delete(id > 0 ? static_cast<std::uint64_t>(id) : 0, Scope(rc));
}

void DbHandlers::ExecSql(base::ctx::ReqCtx& rc) {
  // raw owns the text that sql views, so it must stay alive until RunSql has returned.
  const std::string raw = rc.WebCtx->Req().Query("sql").value_or("");
  const std::string_view sql = TrimSql(raw);
  rc.ReqParam = std::string(sql);
  if (sql.empty()) throw base::biz::ClientError("sql不能为空");

  // The write permission is looked up anew for each statement and travels with the scope. SignedIn
  // throws here when there is no account, before any SQL runs.
  const SqlCaller caller{.scope = Scope(rc), .mayWrite = permissions_.HasCode(SignedIn(rc).Id, kSqlWriteCode)};
  const SqlOutcome outcome = service_.RunSql(caller, PathDbId(rc), sql);
  // Rows are handed over as finished JSON text, without building a value tree first; the other
  // outcome is the affected row count. A third alternative in SqlOutcome would make std::get throw
  // here.
  if (const auto* rows = std::get_if<SqlRows>(&outcome)) rc.ResData.SetText(SqlResultText(*rows), false);
  else SetData(rc, AffectedRowsResult(std::get<std::uint64_t>(outcome)));
}

void DbHandlers::TableMetadata(base::ctx::ReqCtx& rc) {
  const std::uint64_t dbId = DbId(rc);
  auto tables = service_.Tables(dbId, Scope(rc));
  if (!tables) return;  // null data: the table query failed
  SetData(rc, SqlRowObjects(*tables));
}

void DbHandlers::ColumnMetadata(base::ctx::ReqCtx& rc) {
  const std::string tableName = rc.WebCtx->Req().Query("tableName").value_or("");
  // Tested before the path id, so a request with both wrong is told about tableName.
  if (tableName.empty()) throw base::biz::ClientError("tableName不能为空");
  const std::uint64_t dbId = DbId(rc);
  SetData(rc, SqlRowObjects(service_.Columns(dbId, Scope(rc), tableName)));
}

void DbHandlers::HintTables(base::ctx::ReqCtx& rc) {
  const std::uint64_t dbId = DbId(rc);
  SetData(rc, TableHintsObject(service_.Hints(dbId, Scope(rc))));
}

void DbHandlers::SaveSql(base::ctx::ReqCtx& rc) {
  DbSqlSaveForm form;
  base::webx::BindJsonAndValid(*rc.WebCtx, form);
  // Recorded while the form is whole: the SaveSql call below moves form.Sql out.
  rc.ReqParam = form;
  const std::uint64_t dbId = DbId(rc);
  const ProjectScope scope = Scope(rc);
  service_.SaveSql(dbId, form.Type, std::move(form.Sql), SignedIn(rc), scope);
}

void DbHandlers::GetSql(base::ctx::ReqCtx& rc) {
  const std::uint64_t dbId = DbId(rc);
  const ProjectScope scope = Scope(rc);
  // With nothing saved, ResData is left untouched, as in TableMetadata when there are no tables to
  // give.
  if (auto saved = service_.EditorSql(dbId, SignedIn(rc).Id, scope)) SetData(rc, base::model::ToJson(*saved));
}

}  // namespace server::db
