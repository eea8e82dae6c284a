#pragma once
// The rules of signing in that are not request handling: checking a user name and password,
// bringing old password texts up to date, and the bookkeeping after a sign-in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/sys/application/account_app.hpp"
#include "server/sys/domain/entity/account.hpp"

namespace server::sys::application {

inline constexpr std::string_view kBadCredentials = "用户名或密码错误";

// The account (Id, Username, Password, Status) with this user name when `password` matches its
// stored text; raises "用户名或密码错误" otherwise. An unknown user name costs the same KDF work
// as a known one, so the answer time does not tell them apart. Database failures propagate.
domain::entity::Account CheckCredentials(Account& accountApp, std::string_view username, std::string_view password);

// Rewrites a legacy MD5 (or weaker KDF) password text as the current KDF text, once the user has
// shown the password. Never raises: a failure, or a column too narrow for the new text, is
// logged as a warning and the old text stays.
void UpgradePasswordIfNeeded(Account& accountApp, const domain::entity::Account& account, std::string_view plain);

// Whether the console database's password column holds `length` characters. An older database
// may still have a column sized for 32 MD5 digits; writing a longer text there would fail or be
// cut short, losing the password. False when the width cannot be read.
bool PasswordColumnFits(std::size_t length);

// Sign-in bookkeeping: the account's last-login time, then (when geoip.url is set) the region
// of the client, printed as "%s-%s登录". Failures are logged only.
void SaveLogin(Account& accountApp, std::uint64_t accountId, const std::string& clientIp);
// SaveLogin on the sign-in task pool; the caller does not wait.
void StartSaveLogin(std::uint64_t accountId, std::string clientIp);

// The region-lookup address for a client: geoip.url + "/json/<ip>?lang=zh-CN", the ip
// percent-encoded beyond digits, letters, '.' and ':'.
std::string GeoipUrl(std::string_view base, std::string_view clientIp);

}  // namespace server::sys::application
