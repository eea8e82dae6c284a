#pragma once
// Storage of managed database records and of the SQL texts users save for them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/model/error.hpp"
#include "base/model/model.hpp"
#include "server/db/db.hpp"
#include "server/db/db_sql.hpp"
#include "server/project/project_scope.hpp"

namespace server::devops::domain::repository {

class Db {
 public:
  virtual ~Db() = default;
  // Rows of the scope matching the condition's non-empty fields, paged; newest first when no
  // order is given.
  virtual base::model::PageResult<entity::DbListRow> GetDbList(const entity::ProjectScope& scope,
                                                               const entity::Db& condition,
                                                               const base::model::PageParam& page,
                                                               std::vector<entity::DbListRow>& list,
                                                               const std::vector<std::string>& order = {}) = 0;
  // The first row matching the condition's non-empty fields, written into it;
  // ErrRecordNotFound when there is none.
  virtual base::model::Err GetDb(entity::Db& condition, const std::vector<std::string>& columns = {}) = 0;
  // The row with that id, or nothing. Raises "查询失败" when the console database fails.
  virtual std::optional<entity::Db> GetById(std::uint64_t id, const std::vector<std::string>& columns = {}) = 0;
  // The record's project and whether the scope covers it, or nothing when there is no record.
  // Raises "查询失败" when the console database fails.
  virtual std::optional<entity::Placement> PlacementOf(std::uint64_t id, const entity::ProjectScope& scope) = 0;
  // Raises "新增数据库信息失败".
  virtual void Insert(entity::Db& db) = 0;
  // Writes the non-empty fields; raises "更新数据库信息失败".
  virtual void Update(entity::Db& db) = 0;
  // Raises "删除数据库信息失败".
  virtual void Delete(std::uint64_t id) = 0;
};

class DbSql {
 public:
  virtual ~DbSql() = default;
  // The first row matching the condition's non-empty fields, written into it;
  // ErrRecordNotFound when there is none.
  virtual base::model::Err GetBy(entity::DbSql& condition) = 0;
  // Insert (id 0) or update of the non-empty fields; raises "保存sql失败".
  virtual void Save(entity::DbSql& sql) = 0;
  // Deletes the rows matching the condition's non-empty fields; a condition without any (or a
  // failure) raises "删除sql失败".
  virtual void DeleteBy(const entity::DbSql& condition) = 0;
};

}  // namespace server::devops::domain::repository
