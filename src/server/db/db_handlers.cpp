#include "server/db/db_handlers.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "base/biz/assert.hpp"
#include "base/biz/biz_error.hpp"
#include "base/model/describe.hpp"
#include "base/utils/copy.hpp"
#include "base/webx/webx.hpp"
#include "server/db/db_form.hpp"
#include "server/common/save_form.hpp"
#include "server/db/db_vo.hpp"
#include "server/project/project_scope_of.hpp"
#include "server/db/read_sql.hpp"

namespace server::devops::apis {

namespace {

using infrastructure::db::FailureText;
using infrastructure::db::SqlRows;

constexpr std::string_view kAffectedRows = "影响条数";

// The database id of the path: a positive decimal integer.
std::uint64_t GetDbId(base::ctx::ReqCtx& rc) {
  std::int64_t id = base::webx::PathParamInt(*rc.WebCtx, "dbId");
  base::biz::IsTrue(id > 0, "dbId错误");
  return static_cast<std::uint64_t>(id);
}

// Routes with a token always carry the account; a missing one is a wiring fault, not a user's.
const base::model::LoginAccount& SignedIn(const base::ctx::ReqCtx& rc) {
  base::biz::NotNil(rc.LoginAccount, "token error");
  return *rc.LoginAccount;
}

// Spaces and line feeds only: tabs and carriage returns stay.
std::string_view TrimSql(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

void SetData(base::ctx::ReqCtx& rc, boost::json::value v) { rc.ResData.Set(std::move(v), false); }

// The column description of a completion hint: "name  [type]", then "[comment]" when it has one.
std::string HintOf(const SqlRows& cols, std::size_t row) {
  std::string out = cols.Value(row, "columnName");
  out += "  [";
  out += cols.Value(row, "columnType");
  out += ']';
  if (const std::string& comment = cols.Value(row, "columnComment"); !comment.empty()) {
    out += '[';
    out += comment;
    out += ']';
  }
  return out;
}

}  // namespace

void Db::Dbs(base::ctx::ReqCtx& rc) {
  auto& c = *rc.WebCtx;
  domain::entity::Db condition;
  condition.EnvId = static_cast<std::uint64_t>(base::webx::QueryInt(c, "envId", 0));
  condition.ProjectId = static_cast<std::uint64_t>(base::webx::QueryInt(c, "projectId", 0));
  condition.Database = c.Req().Query("database").value_or("");
  base::webx::BindQuery(c, condition);
  // A filter on the stored password would tell whether a guess matches a row kept in the clear.
  condition.Password.clear();
  auto page = base::webx::GetPageParam(c);
  std::vector<vo::SelectDataDbVO> list;
  rc.ResData = DbApp.GetPageList(application::ScopeOf(Permissions, rc), condition, page, list).ToJson();
}

void Db::Save(base::ctx::ReqCtx& rc) {
  form::DbForm form;
  form::BindSaveForm(*rc.WebCtx, form);
  // The form without its password, members in their order (object::erase would move the last
  // member into the gap); keepPassword only when asked for, so other saves log as they did.
  const boost::json::value full = base::model::ToJson(form);
  boost::json::object logged;
  for (const auto& member : full.as_object())
    if (member.key() != "password" && (member.key() != "keepPassword" || form.KeepPassword))
      logged.emplace(member.key(), member.value());
  rc.ReqParam.Set(std::move(logged), false);

  domain::entity::Db db;
  base::biz::ErrIsNil(base::utils::Copy(db, form), "保存数据库信息失败");
  db.SetBaseInfo(rc.LoginAccount);
  DbApp.CheckSave(db, application::ScopeOf(Permissions, rc));
  DbApp.Save(db, form.KeepPassword);
}

void Db::DeleteDb(base::ctx::ReqCtx& rc) {
  std::int64_t id = base::webx::PathParamInt(*rc.WebCtx, "id");
  rc.ReqParam = id;
  // A record out of the account's scope is deleted as a missing one is: nothing changes.
  if (id > 0 && !DbApp.Visible(static_cast<std::uint64_t>(id), application::ScopeOf(Permissions, rc))) return;
  DbApp.Delete(id > 0 ? static_cast<std::uint64_t>(id) : 0);
}

void Db::ExecSql(base::ctx::ReqCtx& rc) {
  const std::string raw = rc.WebCtx->Req().Query("sql").value_or("");
  const std::string_view sql = TrimSql(raw);
  rc.ReqParam = std::string(sql);
  base::biz::NotEmpty(sql, "sql不能为空");

  // The route demanded db:sql:read. With db:sql:write too, anything runs as it is; without it,
  // only a read, inside a read-only transaction, and anything else is refused as a missing code is.
  const bool readOnly = !Permissions.HasCode(SignedIn(rc).Id, kSqlWriteCode);
  if (readOnly && !infrastructure::db::IsReadSql(sql)) throw base::biz::PermissionErr;

  if (sql.starts_with("SELECT") || sql.starts_with("select")) {
    auto instance = DbApp.GetDbInstance(GetDbId(rc), application::ScopeOf(Permissions, rc));
    SqlRows rows;
    try {
      rows = readOnly ? instance->SelectDataReadOnly(sql) : instance->SelectData(sql);
    } catch (const std::exception& e) {
      base::biz::ErrIsNilAppendErr(FailureText(e), "查询失败: %s");
    }
    rc.ResData.SetText(vo::SqlResultText(rows), false);
    return;
  }

  auto instance = DbApp.GetDbInstance(GetDbId(rc), application::ScopeOf(Permissions, rc));
  std::uint64_t affected = 0;
  try {
    affected = readOnly ? instance->ExecReadOnly(sql) : instance->Exec(sql);
  } catch (const std::exception& e) {
    base::biz::ErrIsNilAppendErr(FailureText(e), "执行失败: %s");
  }
  boost::json::object row;
  row[kAffectedRows] = std::to_string(affected);
  SetData(rc, boost::json::object{{"colNames", boost::json::array{kAffectedRows}},
                                  {"res", boost::json::array{std::move(row)}}});
}

void Db::TableMA(base::ctx::ReqCtx& rc) {
  auto instance = DbApp.GetDbInstance(GetDbId(rc), application::ScopeOf(Permissions, rc));
  auto tables = instance->GetTableMetedatas();
  if (!tables) return;  // null data: the table query failed
  SetData(rc, vo::SqlRowObjects(*tables));
}

void Db::ColumnMA(base::ctx::ReqCtx& rc) {
  const std::string tableName = rc.WebCtx->Req().Query("tableName").value_or("");
  base::biz::NotEmpty(tableName, "tableName不能为空");
  auto instance = DbApp.GetDbInstance(GetDbId(rc), application::ScopeOf(Permissions, rc));
  SetData(rc, vo::SqlRowObjects(instance->GetColumnMetadatas({tableName})));
}

void Db::HintTables(base::ctx::ReqCtx& rc) {
  auto instance = DbApp.GetDbInstance(GetDbId(rc), application::ScopeOf(Permissions, rc));
  std::vector<std::string> names;
  if (auto tables = instance->GetTableMetedatas()) {
    names.reserve(tables->rows.size());
    for (std::size_t i = 0; i < tables->rows.size(); ++i) names.push_back(tables->Value(i, "tableName"));
  }
  // A schema without tables has nothing to ask for: an empty map.
  SqlRows columns = names.empty() ? SqlRows{} : instance->GetColumnMetadatas(names);
  boost::json::object hints;
  for (std::size_t i = 0; i < columns.rows.size(); ++i) {
    boost::json::value& list = hints[columns.Value(i, "tableName")];
    if (!list.is_array()) list = boost::json::array();
    list.as_array().emplace_back(HintOf(columns, i));
  }
  SetData(rc, std::move(hints));
}

void Db::SaveSql(base::ctx::ReqCtx& rc) {
  form::DbSqlSaveForm form;
  base::webx::BindJsonAndValid(*rc.WebCtx, form);
  rc.ReqParam = form;
  const std::uint64_t dbId = GetDbId(rc);
  base::biz::IsTrue(DbApp.Visible(dbId, application::ScopeOf(Permissions, rc)), "该数据库信息不存在");
  DbApp.SaveSql(dbId, form.Type, std::move(form.Sql), SignedIn(rc));
}

void Db::GetSql(base::ctx::ReqCtx& rc) {
  const std::uint64_t dbId = GetDbId(rc);
  // A database out of the account's scope has no saved SQL, as a missing one has none.
  if (!DbApp.Visible(dbId, application::ScopeOf(Permissions, rc))) return;
  auto saved = DbApp.GetSql(dbId, 1, SignedIn(rc).Id);
  if (saved) SetData(rc, base::model::ToJson(*saved));
}

}  // namespace server::devops::apis
