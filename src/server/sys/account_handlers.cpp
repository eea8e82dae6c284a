/*
 * Translates account administration requests into service calls: a handler takes its values from
 * the path, query or body, then either puts the answer in rc.ResData or changes something through
 * a service. The handlers that change something set rc.ReqParam before the service call, so the
 * value is already there when the service raises. Nothing is caught here; bad input and service
 * failures leave as exceptions.
 */
#include "server/sys/account_handlers.hpp"

#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/biz/errors.hpp"
#include "base/webx/webx.hpp"
#include "server/sys/account.hpp"
#include "server/sys/account_form.hpp"
#include "server/sys/account_vo.hpp"
#include "server/sys/identifier.hpp"
#include "server/sys/resource_vo.hpp"

namespace server::sys {

namespace {

std::uint64_t PathId(base::ctx::ReqCtx& rc) {
  return static_cast<std::uint64_t>(base::webx::PathParamInt(*rc.WebCtx, "id"));
}

}  // namespace

std::int8_t PathParamStatus(base::ctx::ReqCtx& rc) {
  const std::int64_t status = base::webx::PathParamInt(*rc.WebCtx, "status");
  // The check works on the 64-bit value because the cast below would wrap: 257 would become 1, the
  // enabled status. Values from -128 to 127 pass.
  if (status < std::numeric_limits<std::int8_t>::min() || status > std::numeric_limits<std::int8_t>::max())
    throw base::biz::ClientError("状态值错误");
  return static_cast<std::int8_t>(status);
}

void AccountHandlers::Accounts(base::ctx::ReqCtx& rc) {
  const std::string username = rc.WebCtx->Req().Query("username").value_or("");
  std::vector<AccountManageVO> list;
  rc.ResData = accounts_.Page(username, base::webx::GetPageParam(*rc.WebCtx), list);
}

void AccountHandlers::CreateAccount(base::ctx::ReqCtx& rc) {
  AccountCreateForm form;
  base::webx::BindJsonAndValid(*rc.WebCtx, form);
  CheckIdentifier<AccountCreateForm>(form.Username, "Username");
  rc.ReqParam = form;

  Account account;
  account.Username = form.Username;
  account.SetBaseInfo(rc.LoginAccount);
  accounts_.Create(account);
}

void AccountHandlers::ChangeStatus(base::ctx::ReqCtx& rc) {
  Account account;
  account.Id = PathId(rc);
  account.Status = PathParamStatus(rc);
  rc.ReqParam = fmt::format("accountId: {}, status: {}", account.Id, account.Status);
  accounts_.Update(account);
}

void AccountHandlers::DeleteAccount(base::ctx::ReqCtx& rc) {
  // Read as a signed number instead of through PathId, so ReqParam holds the value as it was
  // parsed; the service gets it as unsigned.
  const std::int64_t id = base::webx::PathParamInt(*rc.WebCtx, "id");
  rc.ReqParam = id;
  accounts_.Delete(static_cast<std::uint64_t>(id));
}

void AccountHandlers::AccountRoleIds(base::ctx::ReqCtx& rc) { rc.ResData = roles_.RoleIdsOf(PathId(rc)); }

void AccountHandlers::SaveRoles(base::ctx::ReqCtx& rc) {
  AccountRoleForm form;
  base::webx::BindJsonAndValid(*rc.WebCtx, form);
  rc.ReqParam = form;
  // Without a signed-in account the service receives a default-constructed LoginAccount, not an
  // empty optional.
  roles_.SetAccountRoles(form.Id, form.RoleIds, rc.LoginAccount.value_or(base::model::LoginAccount{}));
}

void AccountHandlers::AccountRoles(base::ctx::ReqCtx& rc) {
  std::vector<AccountRoleVO> list;
  roles_.RolesOf(PathId(rc), list);
  rc.ResData = list;
}

void AccountHandlers::AccountResources(base::ctx::ReqCtx& rc) {
  ResourceManageVOList list;
  resources_.OfAccount(PathId(rc), list);
  rc.ResData = ToTrees(list, 0);
}

}  // namespace server::sys
