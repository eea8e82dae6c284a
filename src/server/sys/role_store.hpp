#pragma once
// Storage of roles and of the links that give roles to accounts and resources to roles. Failed
// statements raise the storage failure; the services say what failed in the user's words.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/model/model.hpp"
#include "base/mysql/pool.hpp"
#include "server/sys/account_role.hpp"
#include "server/sys/role.hpp"
#include "server/sys/role_resource.hpp"
#include "server/sys/rows.hpp"

namespace server::sys {

class RoleStore {
 public:
  // Over the console database, which must outlive the store.
  explicit RoleStore(base::mysql::Pool& db) : db_(db) {}

  // Every role, paged, newest first.
  base::model::PageResult<Role> Page(const base::model::PageParam& page, std::vector<Role>& list);
  void Insert(Role& role);
  // Writes the non-empty fields.
  void Update(const Role& role);
  void Delete(std::uint64_t id);
  // Deletes the links that give the role its resources.
  void DeleteResourceLinks(std::uint64_t roleId);

  // Resource ids of the role's links in row order, repeats kept; nothing when there is none.
  std::optional<std::vector<std::uint64_t>> ResourceIdsOf(std::uint64_t roleId);
  // The linked resources, with the link's creator and time.
  void ResourcesOf(std::uint64_t roleId, std::vector<ResourceRow>& list);
  // A link that a simultaneous assignment stored first is what was asked for: no failure.
  void InsertRoleResource(RoleResource& link);
  void DeleteRoleResource(std::uint64_t roleId, std::uint64_t resourceId);

  // Role ids of the account's links in row order, repeats kept; nothing when there is none.
  std::optional<std::vector<std::uint64_t>> RoleIdsOf(std::uint64_t accountId);
  // As InsertRoleResource.
  void InsertAccountRole(AccountRole& link);
  void DeleteAccountRole(std::uint64_t accountId, std::uint64_t roleId);
  // The account's roles, most recently given first.
  void RolesOf(std::uint64_t accountId, std::vector<AccountRoleRow>& list);

  // The accounts a role's grants reach: those holding it; every account for a common role (code
  // COMMON...).
  std::vector<std::uint64_t> HoldersOf(std::uint64_t roleId);

 private:
  base::mysql::Pool& db_;
};

}  // namespace server::sys
