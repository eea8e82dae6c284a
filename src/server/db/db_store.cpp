#include "server/db/db_store.hpp"

#include <string_view>

#include "base/model/repository.hpp"
#include "base/mysql/error.hpp"
#include "server/project/project_scope_sql.hpp"

namespace server::db {

namespace {

using ::server::project::NoProject;

// The text of a save that lost the race to the row it would have made.
constexpr std::string_view kReplaceSqlText =
    "UPDATE t_db_sql SET `sql` = ?, update_time = ?, modifier_id = ?, modifier = ? "
    "WHERE db_id = ? AND creator_id = ? AND type = ?";

// A failed operation goes up as the storage error it is.
void RaiseIf(const base::model::Err& err) {
  if (err) throw base::mysql::Error(err.Code(), err.Error());
}

// The record the condition finds, or nothing; the condition holds it when there is one.
template <class Row>
std::optional<Row> Found(const base::model::Err& err, Row& row) {
  if (err == base::model::ErrRecordNotFound) return std::nullopt;
  RaiseIf(err);
  return std::move(row);
}

}  // namespace

base::model::PageResult<DbListRow> DbStore::List(const ProjectScope& scope, const Db& condition,
                                                 const base::model::PageParam& page, std::vector<DbListRow>& list) {
  return base::model::GetPage(db_, page, condition, list, {},
                              ::server::project::CoveredBy(scope, "`t_db`.`project_id`",
                                                                             NoProject::AllOnly));
}

std::optional<Db> DbStore::ById(std::uint64_t id, const std::vector<std::string>& columns) {
  Db row;
  return Found(base::model::GetById(db_, row, id, columns), row);
}

std::optional<Db> DbStore::ByTarget(const std::string& host, int port, const std::string& database) {
  Db condition;
  condition.Host = host;
  condition.Port = port;
  condition.Database = database;
  return Found(base::model::GetBy(db_, condition), condition);
}

std::optional<Placement> DbStore::PlacementOf(std::uint64_t id, const ProjectScope& scope) {
  return ::server::project::PlacementIn(db_, "t_db", id, scope, NoProject::AllOnly);
}

bool DbStore::IsMember(std::uint64_t projectId, std::uint64_t accountId) {
  return ::server::project::IsMember(db_, projectId, accountId);
}

bool DbStore::Insert(Db& db) {
  const base::model::Err err = base::model::Insert(db_, db);
  if (base::model::IsDuplicateKey(err)) return false;
  RaiseIf(err);
  return true;
}

bool DbStore::Update(const Db& db) {
  const base::model::Err err = base::model::UpdateById(db_, db);
  if (base::model::IsDuplicateKey(err)) return false;
  RaiseIf(err);
  return true;
}

void DbStore::Delete(std::uint64_t id) { RaiseIf(base::model::DeleteById(db_, Db{}, id)); }

std::optional<DbSql> DbStore::SavedSql(std::uint64_t dbId, int type, std::uint64_t ownerId) {
  DbSql condition;
  condition.DbId = dbId;
  condition.Type = type;
  condition.CreatorId = ownerId;
  return Found(base::model::GetBy(db_, condition), condition);
}

void DbStore::SaveSql(DbSql& sql) {
  base::model::Err err = sql.Id == 0 ? base::model::Insert(db_, sql) : base::model::UpdateById(db_, sql);
  if (base::model::IsDuplicateKey(err))
    err = base::model::ExecSql(db_, kReplaceSqlText, nullptr, sql.Sql, sql.UpdateTime, sql.ModifierId, sql.Modifier,
                               sql.DbId, sql.CreatorId, sql.Type);
  RaiseIf(err);
}

void DbStore::DeleteSqlsOf(std::uint64_t dbId) {
  DbSql condition;
  condition.DbId = dbId;
  RaiseIf(base::model::DeleteByCondition(db_, condition));
}

}  // namespace server::db
