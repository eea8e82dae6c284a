#include "server/db/db_store.hpp"

#include "base/biz/assert.hpp"
#include "base/model/repository.hpp"
#include "server/project/project_scope_sql.hpp"

namespace server::devops::infrastructure::persistence {

namespace {
using DbRow = domain::entity::Db;
using DbSqlRow = domain::entity::DbSql;

constexpr const char* kDbExists = "该库已存在";
constexpr std::string_view kReplaceSqlText =
    "UPDATE t_db_sql SET `sql` = ?, update_time = ?, modifier_id = ?, modifier = ? "
    "WHERE db_id = ? AND creator_id = ? AND type = ?";
}  // namespace

base::model::PageResult<domain::entity::DbListRow> DbRepo::GetDbList(const domain::entity::ProjectScope& scope,
                                                                     const DbRow& condition,
                                                                     const base::model::PageParam& page,
                                                                     std::vector<domain::entity::DbListRow>& list,
                                                                     const std::vector<std::string>& order) {
  return base::model::GetPage(db_, page, condition, list, order,
                              CoveredBy(scope, "`t_db`.`project_id`", NoProject::AllOnly));
}

base::model::Err DbRepo::GetDb(DbRow& condition, const std::vector<std::string>& columns) {
  return base::model::GetBy(db_, condition, columns);
}

std::optional<DbRow> DbRepo::GetById(std::uint64_t id, const std::vector<std::string>& columns) {
  DbRow row;
  base::model::Err err = base::model::GetById(db_, row, id, columns);
  if (err == base::model::ErrRecordNotFound) return std::nullopt;
  // A console database failure is no missing record: answering "not found" would hide it.
  base::biz::ErrIsNil(err, "查询失败");
  return row;
}

std::optional<domain::entity::Placement> DbRepo::PlacementOf(std::uint64_t id,
                                                             const domain::entity::ProjectScope& scope) {
  return PlacementIn(db_, "t_db", id, scope, NoProject::AllOnly);
}

// A write refused by the unique key lost a race with a simultaneous save of the same database:
// the answer the save's own check gives.
void DbRepo::Insert(DbRow& db) {
  const base::model::Err err = base::model::Insert(db_, db);
  base::biz::IsTrue(!base::model::IsDuplicateKey(err), kDbExists);
  base::biz::ErrIsNil(err, "新增数据库信息失败");
}

void DbRepo::Update(DbRow& db) {
  const base::model::Err err = base::model::UpdateById(db_, db);
  base::biz::IsTrue(!base::model::IsDuplicateKey(err), kDbExists);
  base::biz::ErrIsNil(err, "更新数据库信息失败");
}

void DbRepo::Delete(std::uint64_t id) {
  base::biz::ErrIsNil(base::model::DeleteById(db_, DbRow{}, id), "删除数据库信息失败");
}

base::model::Err DbSqlRepo::GetBy(DbSqlRow& condition) { return base::model::GetBy(db_, condition); }

void DbSqlRepo::Save(DbSqlRow& sql) {
  base::model::Err err = sql.Id == 0 ? base::model::Insert(db_, sql) : base::model::UpdateById(db_, sql);
  // A simultaneous first save of the same text made the row: this one replaces its text, as a
  // save just after it would.
  if (base::model::IsDuplicateKey(err))
    err = base::model::ExecSql(db_, kReplaceSqlText, nullptr, sql.Sql, sql.UpdateTime, sql.ModifierId, sql.Modifier,
                               sql.DbId, sql.CreatorId, sql.Type);
  base::biz::ErrIsNil(err, "保存sql失败");
}

void DbSqlRepo::DeleteBy(const DbSqlRow& condition) {
  base::biz::ErrIsNil(base::model::DeleteByCondition(db_, condition), "删除sql失败");
}

}  // namespace server::devops::infrastructure::persistence
