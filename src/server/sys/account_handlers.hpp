#pragma once
// Handlers of account administration (group sys/accounts). Sign-in lives in login_handlers.hpp.
#include <cstdint>

#include "base/ctx/req_ctx.hpp"
#include "server/sys/account_service.hpp"
#include "server/sys/resource_service.hpp"
#include "server/sys/role_service.hpp"

namespace server::sys {

class AccountHandlers {
 public:
  // The services must outlive the handlers.
  AccountHandlers(AccountService& accounts, ResourceService& resources, RoleService& roles)
      : accounts_(accounts), resources_(resources), roles_(roles) {}

  // Query username (contained anywhere) and paging: a page of AccountManageVO rows.
  void Accounts(base::ctx::ReqCtx& rc);
  void CreateAccount(base::ctx::ReqCtx& rc);
  void ChangeStatus(base::ctx::ReqCtx& rc);
  void DeleteAccount(base::ctx::ReqCtx& rc);
  // The account's role ids, or null when it has none.
  void AccountRoleIds(base::ctx::ReqCtx& rc);
  // Makes the account's roles the body's complete set: adds the missing links, removes the rest;
  // a signed-in account then holds the codes of its new set.
  void SaveRoles(base::ctx::ReqCtx& rc);
  void AccountRoles(base::ctx::ReqCtx& rc);
  // The resource tree the account reaches, or null.
  void AccountResources(base::ctx::ReqCtx& rc);

 private:
  AccountService& accounts_;
  ResourceService& resources_;
  RoleService& roles_;
};

// Path parameter "status" as the 8-bit status of accounts and resources; a value outside that
// range raises "状态值错误" instead of wrapping into another status.
std::int8_t PathParamStatus(base::ctx::ReqCtx& rc);

}  // namespace server::sys
