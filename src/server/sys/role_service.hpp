#pragma once
// The role service: roles, the resources they grant and the accounts that hold them. Every change
// that alters what a signed-in account may do brings its permission codes in step.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/model/model.hpp"
#include "server/sys/account_codes.hpp"
#include "server/sys/role.hpp"
#include "server/sys/role_store.hpp"
#include "server/sys/rows.hpp"

namespace server::sys {

class RoleService {
 public:
  // Both must outlive the service.
  RoleService(RoleStore& store, AccountCodes& codes) : store_(store), codes_(codes) {}

  // Every role, paged, newest first.
  base::model::PageResult<Role> Page(const base::model::PageParam& page, std::vector<Role>& list);
  // Upper-cases the code; a new role is enabled, an edit never changes the code. An edit (it may
  // disable or enable the role) brings the codes of the accounts it reaches in step. Raises
  // "保存角色失败".
  void Save(Role& role);
  // Deletes the role and the resources it grants; its account links stay (they grant nothing).
  // The accounts it reached lose its codes at once. Raises "删除角色失败".
  void Delete(std::uint64_t id);

  std::optional<std::vector<std::uint64_t>> ResourceIdsOf(std::uint64_t roleId);
  void ResourcesOf(std::uint64_t roleId, std::vector<ResourceRow>& list);
  // Makes the role's resources the complete set `resourceIds` ("3,1,2"): adds the missing links,
  // removes the rest, and brings the codes of the accounts the role reaches in step (also when
  // nothing changed: saving again after a failure puts them right). Raises "无效的id: <id>"
  // before any write.
  void SetResources(std::uint64_t roleId, std::string_view resourceIds, const base::model::LoginAccount& by);

  std::optional<std::vector<std::uint64_t>> RoleIdsOf(std::uint64_t accountId);
  void RolesOf(std::uint64_t accountId, std::vector<AccountRoleRow>& list);
  // As SetResources, for the account's roles; the account, if signed in, then holds the codes of
  // its new set.
  void SetAccountRoles(std::uint64_t accountId, std::string_view roleIds, const base::model::LoginAccount& by);

 private:
  RoleStore& store_;
  AccountCodes& codes_;
};

// The code in upper case (ASCII letters; other characters are kept).
std::string UpperRoleCode(std::string_view code);

}  // namespace server::sys
