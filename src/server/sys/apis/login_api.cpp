/*
 * Handles sign-in from the request body to the token in the answer. The checks come first: the
 * captcha when it is enabled, then the credentials, then the account's status; a failed one leaves
 * the function, so no codes are saved and no token is created. After that the account's resources
 * are split into menus for the answer and permission codes, which go both to the registry and into
 * the answer.
 */
#include "server/sys/apis/login_api.hpp"

#include <optional>
#include <vector>

#include <boost/json.hpp>

#include "base/biz/assert.hpp"
#include "base/captcha/captcha.hpp"
#include "base/config/config.hpp"
#include "base/ctx/permission.hpp"
#include "base/ctx/token.hpp"
#include "base/webx/webx.hpp"
#include "server/sys/apis/vo/resource_vo.hpp"
#include "server/sys/application/account_app.hpp"
#include "server/sys/application/login_app.hpp"
#include "server/sys/application/resource_app.hpp"
#include "server/sys/domain/entity/resource.hpp"

namespace server::sys::apis {

void Login(base::ctx::ReqCtx& rc) {
  std::string username, password;
  if (base::config::Conf().Captcha.Enable) {
    LoginForm form;
    base::webx::BindJsonAndValid(*rc.WebCtx, form);
    // The user name alone: password and captcha never reach the operation log.
    rc.ReqParam = form.Username;
    // Used up here, even when a later step fails.
    base::biz::IsTrue(base::captcha::Verify(form.Cid, form.Captcha), "验证码错误");
    username = std::move(form.Username);
    password = std::move(form.Password);
  } else {
    captcha_off::LoginForm form;
    base::webx::BindJsonAndValid(*rc.WebCtx, form);
    rc.ReqParam = form.Username;
    username = std::move(form.Username);
    password = std::move(form.Password);
  }

  auto& accountApp = application::AccountApp();
  auto account = application::CheckCredentials(accountApp, username, password);
  // Tested after the credentials, so the answer that an account is disabled goes only to someone
  // who gave its password.
  base::biz::IsTrue(account.IsEnable(), "该账号不可用");
  application::UpgradePasswordIfNeeded(accountApp, account, password);

  vo::AccountResourceVOList resources;
  application::ResourceApp().GetAccountResources(account.Id, resources);
  vo::AccountResourceVOList menus;
  std::vector<std::string> permissions;
  for (auto& r : resources) {
    // A menu may be moved out because resources is not read again after this loop. It adds no
    // code, and the other resources never reach the menu tree.
    if (r.Type == domain::entity::kResourceMenu) menus.push_back(std::move(r));
    else permissions.push_back(r.Code);
  }
  // Saved before the token is created, so the first request made with the token already finds its
  // codes.
  base::ctx::SavePermissionCodes(account.Id, permissions);

  application::StartSaveLogin(account.Id, rc.WebCtx->Req().RemoteAddr());

  boost::json::object res;
  res["token"] = base::ctx::CreateToken(account.Id, account.Username);
  res["username"] = account.Username;
  res["menus"] = base::model::ToJson(vo::ToTrees(menus, 0));
  // An account without codes is answered with null, not with an empty array.
  res["permissions"] = permissions.empty() ? boost::json::value(nullptr) : base::model::ToJson(permissions);
  rc.ResData = boost::json::value(std::move(res));
}

}  // namespace server::sys::apis
