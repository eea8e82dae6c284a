#pragma once
// Managed database records and saved SQL in the console database.
#include "base/mysql/pool.hpp"
#include "server/db/db_repository.hpp"

namespace server::devops::infrastructure::persistence {

class DbRepo final : public domain::repository::Db {
 public:
  explicit DbRepo(base::mysql::Pool& db) : db_(db) {}
  base::model::PageResult<domain::entity::DbListRow> GetDbList(const domain::entity::ProjectScope& scope,
                                                               const domain::entity::Db& condition,
                                                               const base::model::PageParam& page,
                                                               std::vector<domain::entity::DbListRow>& list,
                                                               const std::vector<std::string>& order) override;
  base::model::Err GetDb(domain::entity::Db& condition, const std::vector<std::string>& columns) override;
  std::optional<domain::entity::Db> GetById(std::uint64_t id, const std::vector<std::string>& columns) override;
  std::optional<domain::entity::Placement> PlacementOf(std::uint64_t id,
                                                       const domain::entity::ProjectScope& scope) override;
  void Insert(domain::entity::Db& db) override;
  void Update(domain::entity::Db& db) override;
  void Delete(std::uint64_t id) override;

 private:
  base::mysql::Pool& db_;
};

class DbSqlRepo final : public domain::repository::DbSql {
 public:
  explicit DbSqlRepo(base::mysql::Pool& db) : db_(db) {}
  base::model::Err GetBy(domain::entity::DbSql& condition) override;
  void Save(domain::entity::DbSql& sql) override;
  void DeleteBy(const domain::entity::DbSql& condition) override;

 private:
  base::mysql::Pool& db_;
};

}  // namespace server::devops::infrastructure::persistence
