#include "server/sys/login_handlers.hpp"

#include <string>
#include <utility>

#include <boost/json.hpp>

#include "base/biz/errors.hpp"
#include "base/config/config.hpp"
#include "base/ctx/token.hpp"
#include "base/webx/webx.hpp"
#include "server/sys/resource_vo.hpp"

namespace server::sys {

void SignInHandlers::GenerateCaptcha(base::ctx::ReqCtx& rc) {
  auto [id, image] = signIn_.NewCaptcha();
  boost::json::object res;
  res["base64Captcha"] = image;
  res["cid"] = id;
  rc.ResData = boost::json::value(std::move(res));
}

void SignInHandlers::Login(base::ctx::ReqCtx& rc) {
  std::string username, password;
  if (signIn_.CaptchaEnabled()) {
    LoginForm form;
    base::webx::BindJsonAndValid(*rc.WebCtx, form);
    // The user name alone: password and captcha never reach the operation log.
    rc.ReqParam = form.Username;
    // Used up here, even when a later step fails.
    signIn_.CheckCaptcha(form.Cid, form.Captcha);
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
  const SignInService::Granted granted = signIn_.SignIn(username, password, rc.WebCtx->Req().RemoteAddr());

  boost::json::object res;
  res["token"] = granted.token;
  res["username"] = granted.username;
  res["menus"] = base::model::ToJson(ToTrees(granted.menus, 0));
  res["permissions"] =
      granted.permissions.empty() ? boost::json::value(nullptr) : base::model::ToJson(granted.permissions);
  res["mustChangePassword"] = granted.mustChangePassword;
  rc.ResData = boost::json::value(std::move(res));
}

void SignInHandlers::Logout(base::ctx::ReqCtx& rc) { signIn_.SignOut(base::ctx::RequestToken(*rc.WebCtx)); }

void SignInHandlers::ChangePassword(base::ctx::ReqCtx& rc) {
  ChangePasswordForm form;
  base::webx::BindJsonAndValid(*rc.WebCtx, form);
  if (!rc.LoginAccount) throw base::biz::ClientError("token error");
  // Neither password reaches the operation log.
  rc.ReqParam = rc.LoginAccount->Username;
  signIn_.ChangePassword(*rc.LoginAccount, form.OldPassword, form.NewPassword, base::ctx::RequestToken(*rc.WebCtx));
}

}  // namespace server::sys
