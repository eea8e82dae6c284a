#pragma once
// The captcha of sign-in, sign-in (the one way to obtain a token), sign-out, which ends one,
// and changing one's own password (listed in the account route table).
#include <string>

#include "base/ctx/req_ctx.hpp"
#include "base/model/describe.hpp"
#include "server/sys/login_service.hpp"

namespace server::sys {

// Only the user name names its key; the other keys are matched to the field names without regard
// to case (password, captcha, cid).
struct LoginForm {
  std::string Username;
  std::string Password;  // clear text: never stored, logged or returned
  std::string Captcha;
  std::string Cid;

  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.fields = {{.field = "Username", .json = "username", .validate = "required"},
                       {.field = "Password", .validate = "required", .secret = true},
                       {.field = "Captcha", .validate = "required"},
                       {.field = "Cid", .validate = "required"}}};
  }
};
QUILLON_RECORD(LoginForm, (), (Username, Password, Captcha, Cid))

// The same form when the captcha check is switched off (captcha.enable: false): captcha and cid
// may then be left out. Same record name, so validation messages read the same.
namespace captcha_off {
struct LoginForm {
  std::string Username;
  std::string Password;

  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.fields = {{.field = "Username", .json = "username", .validate = "required"},
                       {.field = "Password", .validate = "required", .secret = true}}};
  }
};
QUILLON_RECORD(LoginForm, (), (Username, Password))
}  // namespace captcha_off

struct ChangePasswordForm {
  std::string OldPassword;
  std::string NewPassword;

  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.fields = {{.field = "OldPassword", .json = "oldPassword", .validate = "required", .secret = true},
                       {.field = "NewPassword", .json = "newPassword", .validate = "required,min=8", .secret = true}}};
  }
};
QUILLON_RECORD(ChangePasswordForm, (), (OldPassword, NewPassword))

// Handlers of sign-in (the one way to obtain a token), sign-out and changing one's own password.
class SignInHandlers {
 public:
  // The service must outlive the handlers.
  explicit SignInHandlers(SignInService& signIn) : signIn_(signIn) {}

  // GET /api/sys/captcha (no token): {"base64Captcha": "data:image/png;base64,…", "cid": id} for a
  // new captcha.
  void GenerateCaptcha(base::ctx::ReqCtx& rc);
  // POST /api/sys/accounts/login (no token). Answers {token, username, menus, permissions,
  // mustChangePassword} (see SignInService::SignIn); with captcha.enable the captcha is checked
  // first. The operation log shows only the user name.
  void Login(base::ctx::ReqCtx& rc);
  // POST /api/sys/accounts/logout (token, no code): ends the request's own token. Answers data
  // null.
  void Logout(base::ctx::ReqCtx& rc);
  // POST /api/sys/accounts/change-password (token required, also one whose account has still to
  // replace its first password). The operation log shows only the user name.
  void ChangePassword(base::ctx::ReqCtx& rc);

 private:
  SignInService& signIn_;
};

}  // namespace server::sys
