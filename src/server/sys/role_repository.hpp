#pragma once
// Storage of roles and of the links that give roles to accounts and resources to roles.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/model/model.hpp"
#include "server/sys/rows.hpp"
#include "server/sys/account_role.hpp"
#include "server/sys/role.hpp"
#include "server/sys/role_resource.hpp"

namespace server::sys::domain::repository {

class Role {
 public:
  virtual ~Role() = default;

  // Newest first when no order is given.
  virtual base::model::PageResult<entity::Role> GetPageList(const entity::Role& condition,
                                                            const base::model::PageParam& page,
                                                            std::vector<entity::Role>& list,
                                                            const std::vector<std::string>& order = {}) = 0;
  // Raises "删除角色失败".
  virtual void Delete(std::uint64_t id) = 0;

  // Resource ids of the role's links in row order, repeats kept; nothing when there is none.
  virtual std::optional<std::vector<std::uint64_t>> GetRoleResourceIds(std::uint64_t roleId) = 0;
  // The linked resources, with the link's creator and time.
  virtual void GetRoleResources(std::uint64_t roleId, std::vector<entity::ResourceRow>& list) = 0;
  virtual void SaveRoleResource(entity::RoleResource& link) = 0;
  virtual void DeleteRoleResource(std::uint64_t roleId, std::uint64_t resourceId) = 0;

  // Role ids of the account's links in row order, repeats kept; nothing when there is none.
  virtual std::optional<std::vector<std::uint64_t>> GetAccountRoleIds(std::uint64_t accountId) = 0;
  virtual void SaveAccountRole(entity::AccountRole& link) = 0;
  virtual void DeleteAccountRole(std::uint64_t accountId, std::uint64_t roleId) = 0;
  // The account's roles, most recently given first.
  virtual void GetAccountRoles(std::uint64_t accountId, std::vector<entity::AccountRoleRow>& list) = 0;
};

}  // namespace server::sys::domain::repository
