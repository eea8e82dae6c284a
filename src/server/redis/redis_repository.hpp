#pragma once
// Storage of the managed Redis records (t_redis).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/model/error.hpp"
#include "base/model/model.hpp"
#include "server/project/project_scope.hpp"
#include "server/redis/redis.hpp"

namespace server::devops::domain::repository {

class Redis {
 public:
  virtual ~Redis() = default;
  // Rows of the scope matching the condition's non-empty fields, paged; newest first when no
  // order is given.
  virtual base::model::PageResult<entity::Redis> GetRedisList(const entity::ProjectScope& scope,
                                                              const entity::Redis& condition,
                                                              const base::model::PageParam& page,
                                                              std::vector<entity::Redis>& list,
                                                              const std::vector<std::string>& order = {}) = 0;
  // The first row matching the condition's non-empty fields, written into it; ErrRecordNotFound
  // when there is none.
  virtual base::model::Err GetRedis(entity::Redis& condition, const std::vector<std::string>& cols = {}) = 0;
  // The row with that id, or nothing. Raises "查询redis信息失败" when the database fails.
  virtual std::optional<entity::Redis> GetById(std::uint64_t id, const std::vector<std::string>& cols = {}) = 0;
  // The record's project and whether the scope covers it, or nothing when there is no record.
  // Raises "查询失败" when the console database fails.
  virtual std::optional<entity::Placement> PlacementOf(std::uint64_t id, const entity::ProjectScope& scope) = 0;
  // The first record with exactly this host and database number (0 is a number like any other).
  virtual std::optional<entity::Redis> GetByIdentity(const std::string& host, int db) = 0;
  // Raises "新增失败: %s".
  virtual void Insert(entity::Redis& redis) = 0;
  // Writes the non-empty fields, and always the database number and the password (so 0 and an
  // empty password can be stored). Raises "更新失败: %s".
  virtual void Update(const entity::Redis& redis) = 0;
  // Raises "删除失败: %s".
  virtual void Delete(std::uint64_t id) = 0;
};

}  // namespace server::devops::domain::repository
