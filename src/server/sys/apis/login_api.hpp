#pragma once
// Sign-in: the one way to obtain a token.
#include <string>

#include "base/ctx/req_ctx.hpp"
#include "base/model/describe.hpp"

namespace server::sys::apis {

// Only the user name names its key; the other keys are matched to the field names without regard
// to case (password, captcha, cid).
struct LoginForm {
  std::string Username;
  std::string Password;  // clear text: never stored, logged or returned
  std::string Captcha;
  std::string Cid;

  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.fields = {{.field = "Username", .json = "username", .validate = "required"},
                       {.field = "Password", .validate = "required"},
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
                       {.field = "Password", .validate = "required"}}};
  }
};
QUILLON_RECORD(LoginForm, (), (Username, Password))
}  // namespace captcha_off

// POST /api/sys/accounts/login (no token). Answers {token, username, menus, permissions}.
void Login(base::ctx::ReqCtx& rc);

}  // namespace server::sys::apis
