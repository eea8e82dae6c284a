#include "server/sys/password_handlers.hpp"

#include "base/biz/assert.hpp"
#include "base/global/global.hpp"
#include "base/model/error.hpp"
#include "base/webx/webx.hpp"
#include "server/sys/login_service.hpp"

namespace server::sys::apis {

void Password::ChangePassword(base::ctx::ReqCtx& rc) {
  ChangePasswordForm form;
  base::webx::BindJsonAndValid(*rc.WebCtx, form);
  base::biz::NotNil(rc.LoginAccount, "token error");
  const auto& signedIn = *rc.LoginAccount;
  // Neither password reaches the operation log.
  rc.ReqParam = signedIn.Username;

  domain::entity::Account account;
  account.Id = signedIn.Id;
  base::model::Err err = accountApp_.GetAccount(account, {"id", "username", "password", "status"});
  base::biz::IsTrue(err != base::model::ErrRecordNotFound, "账号不存在");
  if (err) throw std::runtime_error("查询账号失败: " + err.Error());
  base::biz::IsTrue(account.IsEnable(), "该账号不可用");
  std::optional<bool> oldMatches = passwords_.Verify(account.Password, form.OldPassword);
  base::biz::IsTrue(oldMatches.has_value(), kPasswordBusy);
  base::biz::IsTrue(*oldMatches, "旧密码错误");
  base::biz::IsTrue(form.NewPassword != form.OldPassword, kSamePassword);
  // Sign-in takes a password that is the user name for a first one, to be replaced again.
  base::biz::IsTrue(form.NewPassword != account.Username, kPasswordIsUsername);

  std::optional<std::string> hashed = passwords_.Hash(form.NewPassword);
  base::biz::IsTrue(hashed.has_value(), kPasswordBusy);
  if (!application::PasswordColumnFits(db_, hashed->size())) {
    base::global::Log().Warnf("t_sys_account.password 列容纳不下 %d 个字符的密码格式，请加宽该列", hashed->size());
    throw base::biz::NewBizErr("修改密码失败");
  }
  // Before the write as well as after it: when the other tokens cannot be ended (a shared state
  // that is down) the password stays as it was, and a sign-in with the old password in between
  // gets a token that the second revocation ends.
  const std::string token = base::ctx::RequestToken(*rc.WebCtx);
  permissions_.RevokeOthers(account.Id, token);
  accountApp_.SetOwnPassword(account.Id, *hashed);
  permissions_.RevokeOthers(account.Id, token);
}

}  // namespace server::sys::apis
