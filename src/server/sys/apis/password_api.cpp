#include "server/sys/apis/password_api.hpp"

#include "base/biz/assert.hpp"
#include "base/global/global.hpp"
#include "base/model/error.hpp"
#include "base/utils/password.hpp"
#include "base/webx/webx.hpp"
#include "server/sys/application/account_app.hpp"
#include "server/sys/application/login_app.hpp"

namespace server::sys::apis {

void ChangePassword(base::ctx::ReqCtx& rc) {
  ChangePasswordForm form;
  base::webx::BindJsonAndValid(*rc.WebCtx, form);
  base::biz::NotNil(rc.LoginAccount, "token error");
  const auto& signedIn = *rc.LoginAccount;
  // Neither password reaches the operation log.
  rc.ReqParam = signedIn.Username;

  auto& accountApp = application::AccountApp();
  domain::entity::Account account;
  account.Id = signedIn.Id;
  base::model::Err err = accountApp.GetAccount(account, {"id", "username", "password", "status"});
  base::biz::IsTrue(err != base::model::ErrRecordNotFound, "账号不存在");
  if (err) throw std::runtime_error("查询账号失败: " + err.Error());
  base::biz::IsTrue(account.IsEnable(), "该账号不可用");
  base::biz::IsTrue(base::utils::VerifyPassword(account.Password, form.OldPassword), "旧密码错误");

  std::string hashed = base::utils::HashPassword(form.NewPassword);
  if (!application::PasswordColumnFits(hashed.size())) {
    base::global::Log().Warnf("t_sys_account.password 列容纳不下 %d 个字符的密码格式，请加宽该列", hashed.size());
    throw base::biz::NewBizErr("修改密码失败");
  }
  domain::entity::Account update;
  update.Id = account.Id;
  update.Password = std::move(hashed);
  accountApp.Update(update);
}

base::ctx::Route ChangePasswordRoute() {
  return {"POST", "change-password", ChangePassword, "修改密码"};
}

void RegisterPasswordRoutes(base::http::RouterGroup& accounts) {
  base::ctx::RegisterRoutes(accounts, {ChangePasswordRoute()});
}

}  // namespace server::sys::apis
