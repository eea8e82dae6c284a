#pragma once
// The resource service: the tree of menus and permission codes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/sys/account_codes.hpp"
#include "server/sys/resource.hpp"
#include "server/sys/resource_store.hpp"
#include "server/sys/rows.hpp"

namespace server::sys {

// An update that would change a resource's code: a code names a right, and renaming one would
// turn what roles were given into another right.
inline constexpr std::string_view kCodeFixed = "资源的code创建后不可修改";

class ResourceService {
 public:
  // Both must outlive the service.
  ResourceService(ResourceStore& store, AccountCodes& codes) : store_(store), codes_(codes) {}

  // Every resource, siblings by weight.
  void All(std::vector<ResourceRow>& list) { store_.All(list); }
  std::optional<Resource> ById(std::uint64_t id) { return store_.ById(id); }
  // Creates (id 0) or updates the non-empty fields. A code is unique and fixed once created: an
  // update naming another code than the stored one is refused (kCodeFixed) and writes nothing.
  // Raises "该父资源不存在", "code不能包含','", "该code已存在", kCodeFixed, "保存资源失败". An
  // update (it may disable the resource or make it a menu) brings the codes of the accounts it
  // reaches in step.
  void Save(Resource& resource);
  // Deletes a resource without children and its role links; the accounts it reached lose its
  // code at once. Raises "请先删除该资源的所有子资源", "删除失败".
  void Delete(std::uint64_t id);
  // The resources the account reaches. Raises "查询账号资源失败: <cause>".
  void OfAccount(std::uint64_t accountId, std::vector<AccountResourceRow>& list);
  void OfAccount(std::uint64_t accountId, std::vector<ResourceRow>& list);

 private:
  void CheckCode(const std::string& code);

  ResourceStore& store_;
  AccountCodes& codes_;
};

}  // namespace server::sys
