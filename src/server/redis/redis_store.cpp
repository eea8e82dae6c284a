/*
 * Reads and writes rows of t_redis through the generic repository helpers, holding no state but
 * the pool reference. Where a helper hands back an Err, expected outcomes are picked out first and
 * the rest is thrown by RaiseIf. List and PlacementOf take the account's scope into their query;
 * the other reads and the writes go by id or identity alone, so a caller must check the scope
 * before using them.
 */
#include "server/redis/redis_store.hpp"

#include <string_view>

#include "base/model/repository.hpp"
#include "base/mysql/error.hpp"
#include "server/project/project_scope_sql.hpp"

namespace server::redis {

namespace {

namespace scope_sql = ::server::project;

// Both columns always take part: a condition record would drop a database number of 0 and match
// every record on the host.
constexpr std::string_view kByIdentitySql = "SELECT * FROM t_redis WHERE host = ? AND db = ? ORDER BY id LIMIT 1";
// The generic update skips zero and empty fields; these two must be writable as 0 and "".
constexpr std::string_view kUpdateDbPasswordSql = "UPDATE t_redis SET db = ?, password = ? WHERE id = ?";

// A failed operation goes up as the storage error it is.
void RaiseIf(const base::model::Err& err) {
  if (err) throw base::mysql::Error(err.Code(), err.Error());
}

}  // namespace

base::model::PageResult<RedisRecord> RedisStore::List(const ProjectScope& scope, const RedisRecord& condition,
                                                      const base::model::PageParam& page,
                                                      std::vector<RedisRecord>& list) {
  return base::model::GetPage(db_, page, condition, list, {},
                              scope_sql::CoveredBy(scope, "`t_redis`.`project_id`", scope_sql::NoProject::AllOnly));
}

std::optional<RedisRecord> RedisStore::ById(std::uint64_t id) {
  RedisRecord row;
  const base::model::Err err = base::model::GetById(db_, row, id);
  // Tested before RaiseIf, which would throw a missing row as a storage failure; the service needs
  // the two apart to answer them differently.
  if (err == base::model::ErrRecordNotFound) return std::nullopt;
  RaiseIf(err);
  return row;
}

std::optional<Placement> RedisStore::PlacementOf(std::uint64_t id, const ProjectScope& scope) {
  return scope_sql::PlacementIn(db_, "t_redis", id, scope, scope_sql::NoProject::AllOnly);
}

bool RedisStore::IsMember(std::uint64_t projectId, std::uint64_t accountId) {
  return scope_sql::IsMember(db_, projectId, accountId);
}

std::optional<RedisRecord> RedisStore::ByIdentity(const std::string& host, int db) {
  std::vector<RedisRecord> rows;
  RaiseIf(base::model::GetListBySql2Model(db_, kByIdentitySql, rows, host, db));
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

bool RedisStore::Insert(RedisRecord& redis) {
  const base::model::Err err = base::model::Insert(db_, redis);
  // A refusal by the unique key is an answer for the caller, so it has to be caught before RaiseIf
  // turns it into an exception.
  if (base::model::IsDuplicateKey(err)) return false;
  RaiseIf(err);
  return true;
}

bool RedisStore::Update(const RedisRecord& redis) {
  // One transaction, so that a changed host is not kept without its new password when the second
  // statement fails. Moving a record from db 3 to db 0 shows why the duplicate test reads the
  // transaction's result: UpdateById skips the 0, and only the second statement writes it and can
  // hit the unique key.
  const base::model::Err err = base::model::Tx(
      db_, [&](base::model::TxHandle& tx) { return base::model::UpdateById(tx, redis); },
      [&](base::model::TxHandle& tx) {
        return base::model::ExecSql(tx, kUpdateDbPasswordSql, nullptr, redis.Db, redis.Password, redis.Id);
      });
  if (base::model::IsDuplicateKey(err)) return false;
  RaiseIf(err);
  return true;
}

void RedisStore::Delete(std::uint64_t id) { RaiseIf(base::model::DeleteById(db_, RedisRecord{}, id)); }

}  // namespace server::redis
