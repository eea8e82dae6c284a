#include "server/redis/redis_store.hpp"

#include <string_view>

#include "base/biz/assert.hpp"
#include "base/model/repository.hpp"
#include "server/project/project_scope_sql.hpp"

namespace server::devops::infrastructure::persistence {

namespace {

using Row = domain::entity::Redis;

// Both columns always take part: a condition entity would drop a database number of 0 and match
// every record on the host.
constexpr std::string_view kByIdentitySql = "SELECT * FROM t_redis WHERE host = ? AND db = ? ORDER BY id LIMIT 1";
// The generic update skips zero and empty fields; these two must be writable as 0 and "".
constexpr std::string_view kUpdateDbPasswordSql = "UPDATE t_redis SET db = ?, password = ? WHERE id = ?";
constexpr const char* kRedisExists = "该库已存在";

}  // namespace

base::model::PageResult<Row> RedisRepo::GetRedisList(const domain::entity::ProjectScope& scope, const Row& condition,
                                                     const base::model::PageParam& page, std::vector<Row>& list,
                                                     const std::vector<std::string>& order) {
  return base::model::GetPage(db_, page, condition, list, order,
                              CoveredBy(scope, "`t_redis`.`project_id`", NoProject::AllOnly));
}

base::model::Err RedisRepo::GetRedis(Row& condition, const std::vector<std::string>& cols) {
  return base::model::GetBy(db_, condition, cols);
}

std::optional<Row> RedisRepo::GetById(std::uint64_t id, const std::vector<std::string>& cols) {
  Row row;
  base::model::Err err = base::model::GetById(db_, row, id, cols);
  if (err == base::model::ErrRecordNotFound) return std::nullopt;
  // A failing database is not a missing record.
  base::biz::ErrIsNil(err, "查询redis信息失败");
  return row;
}

std::optional<domain::entity::Placement> RedisRepo::PlacementOf(std::uint64_t id,
                                                                const domain::entity::ProjectScope& scope) {
  return PlacementIn(db_, "t_redis", id, scope, NoProject::AllOnly);
}

std::optional<Row> RedisRepo::GetByIdentity(const std::string& host, int db) {
  std::vector<Row> rows;
  base::biz::ErrIsNil(base::model::GetListBySql2Model(db_, kByIdentitySql, rows, host, db), "查询redis信息失败");
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

// A write refused by the unique key lost a race with a simultaneous save of the same server and
// database: the answer the save's own check gives.
void RedisRepo::Insert(Row& redis) {
  const base::model::Err err = base::model::Insert(db_, redis);
  base::biz::IsTrue(!base::model::IsDuplicateKey(err), kRedisExists);
  base::biz::ErrIsNilAppendErr(err, "新增失败: %s");
}

void RedisRepo::Update(const Row& redis) {
  base::model::Err err = base::model::Tx(
      db_, [&](base::model::TxHandle& tx) { return base::model::UpdateById(tx, redis); },
      [&](base::model::TxHandle& tx) {
        return base::model::ExecSql(tx, kUpdateDbPasswordSql, nullptr, redis.Db, redis.Password, redis.Id);
      });
  base::biz::IsTrue(!base::model::IsDuplicateKey(err), kRedisExists);
  base::biz::ErrIsNilAppendErr(err, "更新失败: %s");
}

void RedisRepo::Delete(std::uint64_t id) {
  base::biz::ErrIsNilAppendErr(base::model::DeleteById(db_, Row{}, id), "删除失败: %s");
}

}  // namespace server::devops::infrastructure::persistence
