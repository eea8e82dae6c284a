#pragma once
// The role service: roles, the resources they grant and the accounts that hold them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/model/model.hpp"
#include "server/sys/rows.hpp"
#include "server/sys/account_role.hpp"
#include "server/sys/role.hpp"
#include "server/sys/role_resource.hpp"
#include "base/mysql/pool.hpp"
#include "server/sys/account_codes.hpp"
#include "server/sys/role_repository.hpp"

namespace server::sys::application {

class Role {
 public:
  virtual ~Role() = default;

  virtual base::model::PageResult<domain::entity::Role> GetPageList(const domain::entity::Role& condition,
                                                                    const base::model::PageParam& page,
                                                                    std::vector<domain::entity::Role>& list,
                                                                    const std::vector<std::string>& order = {}) = 0;
  // Upper-cases the code; a new role is enabled, an edit never changes the code. An edit (it may
  // disable or enable the role) brings the codes of the accounts it reaches in step.
  virtual void SaveRole(domain::entity::Role& role) = 0;
  // Deletes the role and the resources it grants; its account links stay (they grant nothing).
  // The accounts it reached lose its codes at once.
  virtual void DeleteRole(std::uint64_t id) = 0;

  virtual std::optional<std::vector<std::uint64_t>> GetRoleResourceIds(std::uint64_t roleId) = 0;
  virtual void GetRoleResources(std::uint64_t roleId, std::vector<domain::entity::ResourceRow>& list) = 0;
  virtual void SaveRoleResource(domain::entity::RoleResource& link) = 0;
  virtual void DeleteRoleResource(std::uint64_t roleId, std::uint64_t resourceId) = 0;
  // Brings the codes of the accounts the role reaches in step, after its resources changed.
  virtual void RefreshHolders(std::uint64_t roleId) = 0;

  virtual std::optional<std::vector<std::uint64_t>> GetAccountRoleIds(std::uint64_t accountId) = 0;
  virtual void SaveAccountRole(domain::entity::AccountRole& link) = 0;
  virtual void DeleteAccountRole(std::uint64_t accountId, std::uint64_t roleId) = 0;
  virtual void GetAccountRoles(std::uint64_t accountId, std::vector<domain::entity::AccountRoleRow>& list) = 0;
};

// The role service over the console database, the role repository and the signed-in accounts'
// codes, which must outlive it.
std::unique_ptr<Role> NewRoleApp(base::mysql::Pool& db, domain::repository::Role& repo, AccountCodes& codes);

// The code in upper case (ASCII letters; other characters are kept).
std::string UpperRoleCode(std::string_view code);

}  // namespace server::sys::application
