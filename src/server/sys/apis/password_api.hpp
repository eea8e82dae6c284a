#pragma once
// Changing one's own password (POST /api/sys/accounts/change-password, listed in the account
// route table).
#include <string>

#include "base/ctx/req_ctx.hpp"
#include "base/mysql/pool.hpp"
#include "base/model/describe.hpp"
#include "server/sys/application/account_app.hpp"
#include "server/sys/application/password_pool.hpp"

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

class Password {
 public:
  Password(base::mysql::Pool& db, application::Account& accountApp, application::PasswordPool& passwords)
      : db_(db), accountApp_(accountApp), passwords_(passwords) {}

  // Token required: checks the old password of the signed-in account and stores the new one as a
  // salted KDF text, both computed on the password pool. The operation log shows only the user
  // name.
  void ChangePassword(base::ctx::ReqCtx& rc);

 private:
  base::mysql::Pool& db_;
  application::Account& accountApp_;
  application::PasswordPool& passwords_;
};

}  // namespace server::sys::apis
