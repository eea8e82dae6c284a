#pragma once
// The resource service: the tree of menus and permission codes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/sys/domain/entity/resource.hpp"
#include "server/sys/domain/entity/rows.hpp"
#include "base/mysql/pool.hpp"
#include "server/sys/domain/repository/resource.hpp"

namespace server::sys::application {

class Resource {
 public:
  virtual ~Resource() = default;

  virtual void GetResourceList(const domain::entity::Resource& condition, std::vector<domain::entity::Resource>& list,
                               const std::vector<std::string>& order = {}) = 0;
  virtual void GetResourceList(const domain::entity::Resource& condition,
                               std::vector<domain::entity::ResourceRow>& list,
                               const std::vector<std::string>& order = {}) = 0;
  virtual std::optional<domain::entity::Resource> GetById(std::uint64_t id,
                                                          const std::vector<std::string>& cols = {}) = 0;
  virtual void GetByIdIn(const std::vector<std::uint64_t>& ids, std::vector<domain::entity::Resource>& list,
                         const std::vector<std::string>& order = {}) = 0;
  // Creates (id 0) or updates the non-empty fields. Raises "该父资源不存在", "code不能包含','",
  // "该code已存在".
  virtual void Save(domain::entity::Resource& resource) = 0;
  // Deletes a resource without children and its role links. Raises "请先删除该资源的所有子资源".
  virtual void Delete(std::uint64_t id) = 0;
  virtual void GetAccountResources(std::uint64_t accountId, std::vector<domain::entity::AccountResourceRow>& list) = 0;
  virtual void GetAccountResources(std::uint64_t accountId, std::vector<domain::entity::ResourceRow>& list) = 0;
};

// The resource service over the console database and the resource repository, which must
// outlive it.
std::unique_ptr<Resource> NewResourceApp(base::mysql::Pool& db, domain::repository::Resource& repo);

}  // namespace server::sys::application
