#pragma once
// The rules of signing in that are not request handling: checking a user name and password,
// bringing old password texts up to date, and the bookkeeping after a sign-in.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/mysql/pool.hpp"
#include "base/utils/background_executor.hpp"
#include "server/sys/account_service.hpp"
#include "server/sys/password_pool.hpp"
#include "server/sys/account.hpp"

namespace server::sys::application {

inline constexpr std::string_view kBadCredentials = "用户名或密码错误";
// The password pool is full: nothing was checked, the attempt does not count.
inline constexpr std::string_view kLoginBusy = "登录繁忙，请稍后再试";
// Refused by the limiter before any password work; %d is the whole seconds to wait.
inline constexpr std::string_view kTooManyFailures = "登录失败次数过多，请 %d 秒后再试";

// The account (Id, Username, Password, Status, MustChangePassword) with this user name, or nothing.
// Database failures raise.
std::optional<domain::entity::Account> FindAccount(Account& accountApp, std::string_view username);

// The name the sign-in limiter counts an attempt under: the account found, whatever the letter
// case or trailing blanks the lookup ignored ("Alice " finds alice), else the name as typed.
std::string LimitKey(const std::optional<domain::entity::Account>& found, std::string_view typed);

// Whether `password` is the found account's, checked on the pool. An unknown user name costs the
// same KDF work as a known one, so the answer time does not tell them apart. Nothing when the
// pool is full.
std::optional<bool> VerifyCredentials(PasswordPool& passwords, const std::optional<domain::entity::Account>& found,
                                      std::string_view password);

// A typed user name as a log line may show it: quoted, control characters escaped, at most 64
// bytes of it.
std::string LoggedName(std::string_view typed);

// Rewrites a legacy MD5 (or weaker KDF) password text as the current KDF text (hashed on the
// pool), once the user has shown the password. Never raises: a failure, or a column too narrow
// for the new text, is logged as a warning and the old text stays; a full pool leaves it for the
// next sign-in.
void UpgradePasswordIfNeeded(base::mysql::Pool& db, Account& accountApp, PasswordPool& passwords,
                             const domain::entity::Account& account, std::string_view plain);

// Whether the console database's password column holds `length` characters. An older database
// may still have a column sized for 32 MD5 digits; writing a longer text there would fail or be
// cut short, losing the password. False when the width cannot be read.
bool PasswordColumnFits(base::mysql::Pool& db, std::size_t length);

// Sign-in bookkeeping: the account's last-login time, then (when `geoipUrl` is set) the region
// of the client, printed as "%s-%s登录". Failures are logged only.
void SaveLogin(Account& accountApp, std::uint64_t accountId, const std::string& clientIp, const std::string& geoipUrl);
// SaveLogin on the background executor; the caller does not wait. A full queue drops it with a
// warning.
void StartSaveLogin(base::utils::BackgroundExecutor& background, Account& accountApp, std::uint64_t accountId,
                    std::string clientIp, std::string geoipUrl);

// The region-lookup address for a client: geoip.url + "/json/<ip>?lang=zh-CN", the ip
// percent-encoded beyond digits, letters, '.' and ':'.
std::string GeoipUrl(std::string_view base, std::string_view clientIp);

}  // namespace server::sys::application
