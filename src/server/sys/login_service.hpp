#pragma once
// Signing in, signing out and changing one's own password: the rules, apart from reading the
// request. Also the helpers they share (checking a user name and password, bringing old password
// texts up to date, the bookkeeping after a sign-in).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/captcha/captcha.hpp"
#include "base/ctx/permission.hpp"
#include "base/model/model.hpp"
#include "base/utils/background_executor.hpp"
#include "server/sys/account.hpp"
#include "server/sys/account_codes.hpp"
#include "server/sys/account_service.hpp"
#include "server/sys/login_limiter.hpp"
#include "server/sys/password_pool.hpp"
#include "server/sys/resource_service.hpp"
#include "server/sys/rows.hpp"

namespace server::sys {

inline constexpr std::string_view kBadCredentials = "用户名或密码错误";
// The password pool is full: nothing was checked, the attempt does not count.
inline constexpr std::string_view kLoginBusy = "登录繁忙，请稍后再试";
// "系统繁忙，请稍后再试": the password pool is full; nothing was checked or changed.
inline constexpr std::string_view kPasswordBusy = "系统繁忙，请稍后再试";
// A new password that is the old one, or the user name (the first password of a new account).
inline constexpr std::string_view kSamePassword = "新密码不能与旧密码相同";
inline constexpr std::string_view kPasswordIsUsername = "新密码不能与用户名相同";

class SignInService {
 public:
  struct Deps {
    AccountService& accounts;
    ResourceService& resources;
    PasswordPool& passwords;
    SignInLimiter& limiter;
    base::ctx::PermissionCodeRegistry& permissions;
    base::captcha::AnswerStore& captchas;
    base::utils::BackgroundExecutor& background;  // the bookkeeping after a sign-in
    AccountCodes& codes;
    bool captchaEnabled = true;  // captcha.enable
    std::string geoipUrl;        // geoip.url
  };
  // All must outlive the service.
  explicit SignInService(Deps d) : d_(std::move(d)) {}

  // Whether a sign-in must answer a captcha (captcha.enable).
  bool CaptchaEnabled() const { return d_.captchaEnabled; }

  // What a sign-in gives the browser.
  struct Granted {
    std::string token;
    std::string username;
    std::vector<AccountResourceRow> menus;  // in the order of the account's resources
    std::vector<std::string> permissions;
    // The account signs in with a password it was given (made by an administrator or
    // --create-admin, or a password that is still the user name): its token then passes only
    // change-password and logout until it changed the password.
    bool mustChangePassword = false;
  };

  // A new captcha: its id and its image as "data:image/png;base64,…".
  std::pair<std::string, std::string> NewCaptcha();
  // Raises "验证码错误" unless `answer` is the captcha `cid`'s; the captcha is used up either way.
  void CheckCaptcha(const std::string& cid, const std::string& answer);
  // In this order: the limits of the client address, then of the account at that address
  // (refused at once: "登录失败次数过多，请 N 秒后再试"; "登录繁忙，请稍后再试" when attempts
  // still being checked hold it back too long); the password on the pool ("登录繁忙，请稍后再试"
  // when it is full; "用户名或密码错误"); the account's state ("该账号不可用"). The signed-in
  // account's codes are saved in the registry and its last login recorded in the background.
  Granted SignIn(const std::string& username, const std::string& password, const std::string& address);
  // The token is refused from now until it expires, on every instance; the account's other
  // sessions go on.
  void SignOut(const std::string& token);
  // Checks the old password of the signed-in account and stores the new one as a salted KDF
  // text, both computed on the password pool; the first password is then done with. Every other
  // token of the account (all but `token`) is refused from then on.
  void ChangePassword(const base::model::LoginAccount& signedIn, const std::string& oldPassword,
                      const std::string& newPassword, const std::string& token);

 private:
  [[noreturn]] void Refuse(std::string_view username, std::string_view address, int waitSeconds);

  Deps d_;
};

// The account (Id, Username, Password, Status, MustChangePassword) with this user name, or nothing.
// Database failures raise.
std::optional<Account> FindAccount(AccountService& accounts, std::string_view username);

// The name the sign-in limiter counts an attempt under: the account found, whatever the letter
// case or trailing blanks the lookup ignored ("Alice " finds alice), else the name as typed.
std::string LimitKey(const std::optional<Account>& found, std::string_view typed);

// Whether `password` is the found account's, checked on the pool. An unknown user name costs the
// same KDF work as a known one, so the answer time does not tell them apart. Nothing when the
// pool is full.
std::optional<bool> VerifyCredentials(PasswordPool& passwords, const std::optional<Account>& found,
                                      std::string_view password);

// A typed user name as a log line may show it: quoted, control characters escaped, at most 64
// bytes of it.
std::string LoggedName(std::string_view typed);

// Rewrites a legacy MD5 (or weaker KDF) password text as the current KDF text (hashed on the
// pool), once the user has shown the password. Never raises: a failure, or a column too narrow
// for the new text, is logged as a warning and the old text stays; a full pool leaves it for the
// next sign-in.
void UpgradePasswordIfNeeded(AccountService& accounts, PasswordPool& passwords, const Account& account,
                             std::string_view plain);

// Sign-in bookkeeping: the account's last-login time, then (when `geoipUrl` is set) the region
// of the client, printed as "<region>-<city>登录". Failures are logged only.
void SaveLogin(AccountService& accounts, std::uint64_t accountId, const std::string& clientIp,
               const std::string& geoipUrl);
// SaveLogin on the background executor; the caller does not wait. A full queue drops it with a
// warning.
void StartSaveLogin(base::utils::BackgroundExecutor& background, AccountService& accounts, std::uint64_t accountId,
                    std::string clientIp, std::string geoipUrl);

// The region-lookup address for a client: geoip.url + "/json/<ip>?lang=zh-CN", the ip
// percent-encoded beyond digits, letters, '.' and ':'.
std::string GeoipUrl(std::string_view base, std::string_view clientIp);

}  // namespace server::sys
