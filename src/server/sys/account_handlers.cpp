#include "server/sys/account_handlers.hpp"

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/biz/assert.hpp"
#include "base/mysql/datetime.hpp"
#include "base/utils/array_compare.hpp"
#include "base/utils/copy.hpp"
#include "base/utils/sprintf.hpp"
#include "base/webx/webx.hpp"
#include "server/sys/account_form.hpp"
#include "server/sys/id_list.hpp"
#include "server/sys/account_vo.hpp"
#include "server/sys/resource_vo.hpp"
#include "server/sys/account.hpp"
#include "server/sys/account_role.hpp"
#include "server/sys/identifier.hpp"

namespace server::sys::apis {

std::int8_t PathParamStatus(base::ctx::ReqCtx& rc) {
  std::int64_t status = base::webx::PathParamInt(*rc.WebCtx, "status");
  base::biz::IsTrue(status >= std::numeric_limits<std::int8_t>::min() && status <= std::numeric_limits<std::int8_t>::max(),
                    "状态值错误");
  return static_cast<std::int8_t>(status);
}

void Account::Accounts(base::ctx::ReqCtx& rc) {
  domain::entity::Account condition;
  condition.Username = rc.WebCtx->Req().Query("username").value_or("");
  std::vector<vo::AccountManageVO> list;
  rc.ResData = accountApp_.GetPageList(condition, base::webx::GetPageParam(*rc.WebCtx), list);
}

void Account::CreateAccount(base::ctx::ReqCtx& rc) {
  form::AccountCreateForm form;
  base::webx::BindJsonAndValid(*rc.WebCtx, form);
  domain::CheckIdentifier<form::AccountCreateForm>(form.Username, "Username");
  rc.ReqParam = form;

  domain::entity::Account account;
  if (auto err = base::utils::Copy(account, form)) throw std::runtime_error(err.Error());
  account.SetBaseInfo(rc.LoginAccount);
  accountApp_.Create(account);
}

void Account::ChangeStatus(base::ctx::ReqCtx& rc) {
  domain::entity::Account account;
  account.Id = static_cast<std::uint64_t>(base::webx::PathParamInt(*rc.WebCtx, "id"));
  account.Status = PathParamStatus(rc);
  rc.ReqParam = base::utils::Sprintf("accountId: %d, status: %d", account.Id, account.Status);
  accountApp_.Update(account);
}

void Account::DeleteAccount(base::ctx::ReqCtx& rc) {
  std::int64_t id = base::webx::PathParamInt(*rc.WebCtx, "id");
  rc.ReqParam = id;
  accountApp_.Delete(static_cast<std::uint64_t>(id));
}

void Account::AccountRoleIds(base::ctx::ReqCtx& rc) {
  rc.ResData = roleApp_.GetAccountRoleIds(static_cast<std::uint64_t>(base::webx::PathParamInt(*rc.WebCtx, "id")));
}

void Account::SaveRoles(base::ctx::ReqCtx& rc) {
  form::AccountRoleForm form;
  base::webx::BindJsonAndValid(*rc.WebCtx, form);
  rc.ReqParam = form;

  const std::vector<std::uint64_t> wanted = ParseIdList(form.RoleIds);
  const std::vector<std::uint64_t> current = FirstOccurrences(roleApp_.GetAccountRoleIds(form.Id));

  auto diff = base::utils::ArrayCompare(wanted, current);
  const auto now = base::mysql::DateTime::Now();
  const base::model::LoginAccount signedIn = rc.LoginAccount.value_or(base::model::LoginAccount{});
  for (std::uint64_t roleId : diff.add) {
    domain::entity::AccountRole link;
    link.AccountId = form.Id;
    link.RoleId = roleId;
    link.CreateTime = now;
    link.CreatorId = signedIn.Id;
    link.Creator = signedIn.Username;
    roleApp_.SaveAccountRole(link);
  }
  for (std::uint64_t roleId : diff.remove) roleApp_.DeleteAccountRole(form.Id, roleId);
  // Even when nothing changed: saving again after a failure here brings the codes in step.
  accountApp_.RefreshCodes(form.Id);
}

void Account::AccountRoles(base::ctx::ReqCtx& rc) {
  std::vector<vo::AccountRoleVO> list;
  roleApp_.GetAccountRoles(static_cast<std::uint64_t>(base::webx::PathParamInt(*rc.WebCtx, "id")), list);
  rc.ResData = list;
}

void Account::AccountResources(base::ctx::ReqCtx& rc) {
  vo::ResourceManageVOList list;
  resourceApp_.GetAccountResources(static_cast<std::uint64_t>(base::webx::PathParamInt(*rc.WebCtx, "id")), list);
  rc.ResData = vo::ToTrees(list, 0);
}

}  // namespace server::sys::apis
