#include "server/sys/login_handlers.hpp"

#include <optional>
#include <vector>

#include <boost/json.hpp>

#include "base/biz/assert.hpp"
#include "base/captcha/captcha.hpp"
#include "base/config/config.hpp"
#include "base/ctx/permission.hpp"
#include "base/ctx/token.hpp"
#include "base/global/global.hpp"
#include "base/utils/sprintf.hpp"
#include "base/webx/webx.hpp"
#include "server/sys/resource_vo.hpp"
#include "server/sys/account_service.hpp"
#include "server/sys/login_service.hpp"
#include "server/sys/resource_service.hpp"
#include "server/sys/resource.hpp"

namespace server::sys::apis {

void SignIn::Refuse(std::string_view username, std::string_view address, int waitSeconds) {
  base::global::Log().Warnf("登录已拒绝: 用户名 %s, 地址 %s, 失败次数过多, %d 秒后可再试",
                            application::LoggedName(username), address, waitSeconds);
  throw base::biz::NewBizErr(base::utils::Sprintf(application::kTooManyFailures, waitSeconds));
}

void SignIn::Login(base::ctx::ReqCtx& rc) {
  std::string username, password;
  if (d_.captchaEnabled) {
    LoginForm form;
    base::webx::BindJsonAndValid(*rc.WebCtx, form);
    // The user name alone: password and captcha never reach the operation log.
    rc.ReqParam = form.Username;
    // Used up here, even when a later step fails.
    base::biz::IsTrue(d_.captchas.Verify(form.Cid, form.Captcha), "验证码错误");
    username = std::move(form.Username);
    password = std::move(form.Password);
  } else {
    captcha_off::LoginForm form;
    base::webx::BindJsonAndValid(*rc.WebCtx, form);
    rc.ReqParam = form.Username;
    username = std::move(form.Username);
    password = std::move(form.Password);
  }

  // The address the region lookup reports too.
  const std::string address = rc.WebCtx->Req().RemoteAddr();
  // Refusals cost no password work and hold nothing: they are answered before it.
  if (int wait = d_.limiter.AddressWait(address)) Refuse(username, address, wait);
  std::optional<domain::entity::Account> found = application::FindAccount(d_.accountApp, username);
  application::SignInLimiter::Attempt attempt = d_.limiter.Begin(application::LimitKey(found, username), address);
  // Busy: held back too long only by attempts still being checked; no limit was reached.
  base::biz::IsTrue(attempt || !attempt.Busy(), application::kLoginBusy);
  if (!attempt) Refuse(username, address, attempt.WaitSeconds());

  std::optional<bool> verified = application::VerifyCredentials(d_.passwords, found, password);
  base::biz::IsTrue(verified.has_value(), application::kLoginBusy);
  if (!*verified) {
    attempt.Failed();
    throw base::biz::NewBizErr(std::string(application::kBadCredentials));
  }
  attempt.Succeeded();

  domain::entity::Account& account = *found;
  base::biz::IsTrue(account.IsEnable(), "该账号不可用");
  // Read again after the slow check: a password changed or an account disabled meanwhile ended
  // every session it had, and this one must not begin after that.
  std::optional<domain::entity::Account> current = application::FindAccount(d_.accountApp, account.Username);
  base::biz::IsTrue(current && current->Id == account.Id && current->Password == account.Password,
                    application::kBadCredentials);
  base::biz::IsTrue(current->IsEnable(), "该账号不可用");
  // A password that is still the user name is a new account's first one, also from before
  // accounts carried the flag.
  const bool mustChange = current->MustChangePassword || password == account.Username;
  application::UpgradePasswordIfNeeded(d_.db, d_.accountApp, d_.passwords, account, password);

  vo::AccountResourceVOList resources;
  d_.resourceApp.GetAccountResources(account.Id, resources);
  const std::vector<std::string> permissions = application::PermissionCodes(resources);
  vo::AccountResourceVOList menus;
  for (auto& r : resources)
    if (r.Type == domain::entity::kResourceMenu) menus.push_back(std::move(r));
  d_.permissions.SaveCodes(account.Id, permissions);
  // A role or resource change that read the codes before this save replaced nothing: read once
  // more, after it.
  if (std::vector<std::string> granted = d_.codes.Granted(account.Id); granted != permissions)
    d_.permissions.UpdateCodes(account.Id, std::move(granted));

  application::StartSaveLogin(d_.background, d_.accountApp, account.Id, address, d_.geoipUrl);

  boost::json::object res;
  res["token"] = base::ctx::CreateToken(account.Id, account.Username, mustChange);
  res["username"] = account.Username;
  res["menus"] = base::model::ToJson(vo::ToTrees(menus, 0));
  res["permissions"] = permissions.empty() ? boost::json::value(nullptr) : base::model::ToJson(permissions);
  res["mustChangePassword"] = mustChange;
  rc.ResData = boost::json::value(std::move(res));
}

void SignIn::Logout(base::ctx::ReqCtx& rc) {
  const std::string token = base::ctx::RequestToken(*rc.WebCtx);
  // The permission check has just passed this token: it can only have expired since, and is then
  // refused anyway.
  const base::ctx::ParsedToken parsed = base::ctx::ParseToken(token);
  if (parsed) d_.permissions.SignOut(parsed.Account->Id, token, parsed.ExpiresAt);
}

}  // namespace server::sys::apis
