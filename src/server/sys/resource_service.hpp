#pragma once
// The resource service: the tree of menus and permission codes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/sys/resource.hpp"
#include "server/sys/rows.hpp"
#include "base/mysql/pool.hpp"
#include "server/sys/account_codes.hpp"
#include "server/sys/resource_repository.hpp"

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
  // Creates (id 0) or updates the non-empty fields. A code is unique and fixed once created: an
  // update naming another code than the stored one is refused (kCodeFixed) and writes nothing.
  // Raises "该父资源不存在", "code不能包含','", "该code已存在", kCodeFixed. An update (it may
  // disable the resource or make it a menu) brings the codes of the accounts it reaches in step.
  virtual void Save(domain::entity::Resource& resource) = 0;
  // Deletes a resource without children and its role links; the accounts it reached lose its
  // code at once. Raises "请先删除该资源的所有子资源".
  virtual void Delete(std::uint64_t id) = 0;
  virtual void GetAccountResources(std::uint64_t accountId, std::vector<domain::entity::AccountResourceRow>& list) = 0;
  virtual void GetAccountResources(std::uint64_t accountId, std::vector<domain::entity::ResourceRow>& list) = 0;
};

// An update that would change a resource's code: a code names a right, and renaming one would
// turn what roles were given into another right.
inline constexpr std::string_view kCodeFixed = "资源的code创建后不可修改";

// The resource service over the console database, the resource repository and the signed-in
// accounts' codes, which must outlive it.
std::unique_ptr<Resource> NewResourceApp(base::mysql::Pool& db, domain::repository::Resource& repo,
                                         AccountCodes& codes);

}  // namespace server::sys::application
