#pragma once
// Sign-in, the one way to obtain a token, and sign-out, which ends one.
#include <string>

#include "base/captcha/captcha.hpp"
#include "base/ctx/permission.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/model/describe.hpp"
#include "base/mysql/pool.hpp"
#include "base/utils/background_executor.hpp"
#include "server/sys/account_service.hpp"
#include "server/sys/account_codes.hpp"
#include "server/sys/login_limiter.hpp"
#include "server/sys/password_pool.hpp"
#include "server/sys/resource_service.hpp"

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

// The sign-in handler. The password work runs on `passwords`; failures are counted by `limiter`.
class SignIn {
 public:
  struct Deps {
    base::mysql::Pool& db;
    application::Account& accountApp;
    application::Resource& resourceApp;
    application::PasswordPool& passwords;
    application::SignInLimiter& limiter;
    base::ctx::PermissionCodeRegistry& permissions;
    base::captcha::AnswerStore& captchas;
    base::utils::BackgroundExecutor& background;  // the bookkeeping after a sign-in
    application::AccountCodes& codes;
    bool captchaEnabled = true;  // captcha.enable
    std::string geoipUrl;        // geoip.url
  };
  explicit SignIn(Deps d) : d_(d) {}

  // POST /api/sys/accounts/login (no token). Answers {token, username, menus, permissions,
  // mustChangePassword}: true for an account signing in with a password it was given (made by an
  // administrator or --create-admin, or a password that is still the user name), whose token
  // then passes only change-password and logout ("请先修改初始密码", code 400) until it changed
  // the password.
  // In this order: the captcha; the limits of the client address, then of the account at that
  // address (refused at once: "登录失败次数过多，请 %d 秒后再试"; "登录繁忙，请稍后再试" when
  // attempts still being checked hold it back too long); the password on the pool ("登录繁忙，
  // 请稍后再试" when it is full).
  void Login(base::ctx::ReqCtx& rc);
  // POST /api/sys/accounts/logout (token, no code). The request's own token is refused from now
  // until it expires, on every instance; the account's other sessions go on. Answers data null.
  void Logout(base::ctx::ReqCtx& rc);

 private:
  [[noreturn]] void Refuse(std::string_view username, std::string_view address, int waitSeconds);

  Deps d_;
};

}  // namespace server::sys::apis
