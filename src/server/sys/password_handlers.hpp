#pragma once
// Changing one's own password (POST /api/sys/accounts/change-password, listed in the account
// route table).
#include <string>

#include "base/ctx/permission.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/mysql/pool.hpp"
#include "base/model/describe.hpp"
#include "server/sys/account_service.hpp"
#include "server/sys/password_pool.hpp"

namespace server::sys::apis {

struct ChangePasswordForm {
  std::string OldPassword;
  std::string NewPassword;

  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.fields = {{.field = "OldPassword", .json = "oldPassword", .validate = "required"},
                       {.field = "NewPassword", .json = "newPassword", .validate = "required,min=8"}}};
  }
};
QUILLON_RECORD(ChangePasswordForm, (), (OldPassword, NewPassword))

// "系统繁忙，请稍后再试": the password pool is full; nothing was checked or changed.
inline constexpr std::string_view kPasswordBusy = "系统繁忙，请稍后再试";
// A new password that is the old one, or the user name (the first password of a new account).
inline constexpr std::string_view kSamePassword = "新密码不能与旧密码相同";
inline constexpr std::string_view kPasswordIsUsername = "新密码不能与用户名相同";

class Password {
 public:
  Password(base::mysql::Pool& db, application::Account& accountApp, application::PasswordPool& passwords,
           base::ctx::PermissionCodeRegistry& permissions)
      : db_(db), accountApp_(accountApp), passwords_(passwords), permissions_(permissions) {}

  // Token required (also one whose account has still to replace its first password): checks the
  // old password of the signed-in account and stores the new one as a salted KDF text, both
  // computed on the password pool; the first password is then done with. Every other token of
  // the account is refused from then on, on every instance and at the terminal; the request's
  // own token goes on. The operation log shows only the user name.
  void ChangePassword(base::ctx::ReqCtx& rc);

 private:
  base::mysql::Pool& db_;
  application::Account& accountApp_;
  application::PasswordPool& passwords_;
  base::ctx::PermissionCodeRegistry& permissions_;
};

}  // namespace server::sys::apis
