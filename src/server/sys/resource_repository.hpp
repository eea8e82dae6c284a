#pragma once
// Storage of resources (menus and permission codes).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/model/error.hpp"
#include "server/sys/resource.hpp"
#include "server/sys/rows.hpp"

namespace server::sys::domain::repository {

class Resource {
 public:
  virtual ~Resource() = default;

  // Rows matching the condition's non-empty fields in the given order ("id desc" when none).
  virtual void GetResourceList(const entity::Resource& condition, std::vector<entity::Resource>& list,
                               const std::vector<std::string>& order = {}) = 0;
  virtual void GetResourceList(const entity::Resource& condition, std::vector<entity::ResourceRow>& list,
                               const std::vector<std::string>& order = {}) = 0;
  // Nothing when the row is missing or cannot be read.
  virtual std::optional<entity::Resource> GetById(std::uint64_t id, const std::vector<std::string>& cols = {}) = 0;
  virtual void GetByIdIn(const std::vector<std::uint64_t>& ids, std::vector<entity::Resource>& list,
                         const std::vector<std::string>& order = {}) = 0;
  // Raises "删除失败".
  virtual void Delete(std::uint64_t id) = 0;
  virtual base::model::Err GetByCondition(entity::Resource& condition, const std::vector<std::string>& cols = {}) = 0;
  // Every enabled resource reached through the account's enabled roles or any enabled common
  // role, once each, by parent then weight. Raises "查询账号资源失败: %s".
  virtual void GetAccountResources(std::uint64_t accountId, std::vector<entity::AccountResourceRow>& list) = 0;
  virtual void GetAccountResources(std::uint64_t accountId, std::vector<entity::ResourceRow>& list) = 0;
};

}  // namespace server::sys::domain::repository
