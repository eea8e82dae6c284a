#pragma once
// The permission codes of signed-in accounts, kept in step with their roles and resources. After
// an account's roles change, a role's resources change, or a role or resource is edited, disabled
// or deleted, every account it reaches has its codes computed again from the console database and
// replaced in the registry (PermissionCodeRegistry::UpdateCodes): a removed code is refused on
// the account's next request and a granted one passes, on every instance, without a new sign-in.
// Accounts not signed in are left alone; they get the codes of the moment when they sign in.
#include <cstdint>
#include <string>
#include <vector>

#include "base/ctx/permission.hpp"
#include "server/sys/resource_store.hpp"
#include "server/sys/rows.hpp"

namespace server::sys {

// The permission codes among an account's resources (its menus are not codes), in their order.
std::vector<std::string> PermissionCodes(const std::vector<AccountResourceRow>& resources);

class AccountCodes {
 public:
  // Both must outlive it.
  AccountCodes(ResourceStore& resources, base::ctx::PermissionCodeRegistry& permissions)
      : resources_(resources), permissions_(permissions) {}

  // The codes the account's enabled roles (and the enabled common roles) grant now, as sign-in
  // computes them. Raises "查询账号资源失败: <cause>".
  std::vector<std::string> Granted(std::uint64_t accountId);
  // Computes the codes of each account again and replaces those of the signed-in ones. A failure
  // (the database, the shared state) raises; doing the change again brings the codes in step.
  void Refresh(const std::vector<std::uint64_t>& accountIds);

 private:
  ResourceStore& resources_;
  base::ctx::PermissionCodeRegistry& permissions_;
};

}  // namespace server::sys
