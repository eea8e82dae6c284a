#include "server/sys/login_service.hpp"

#include <cstdio>
#include <exception>

#include <boost/json.hpp>

#include <fmt/format.h>

#include "base/biz/errors.hpp"
#include "base/config/config.hpp"
#include "base/ctx/token.hpp"
#include "base/global/global.hpp"
#include "base/httpclient/httpclient.hpp"
#include "base/utils/password.hpp"

namespace server::sys {

namespace {

using AccountRow = Account;

constexpr long kGeoipTimeoutSeconds = 5;

// A JSON member as plain text: strings as they are, other values as JSON, absent as "".
std::string MemberText(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (!v) return {};
  if (v->is_string()) return std::string(v->get_string());
  return boost::json::serialize(*v);
}

}  // namespace

std::optional<AccountRow> FindAccount(AccountService& accounts, std::string_view username) {
  if (username.empty()) return std::nullopt;
  AccountRow account;
  account.Username = std::string(username);
  // A failure of the database raises: a server error (logged), not a wrong password.
  if (!accounts.Find(account, {"id", "username", "password", "status", "must_change_password"})) return std::nullopt;
  return account;
}

std::string LimitKey(const std::optional<AccountRow>& found, std::string_view typed) {
  // The stored name too: an id alone could name another account after the table was emptied.
  if (found) return "account:" + std::to_string(found->Id) + ":" + found->Username;
  return "name:" + std::string(typed);
}

std::optional<bool> VerifyCredentials(PasswordPool& passwords, const std::optional<AccountRow>& found,
                                      std::string_view password) {
  if (!found) {
    if (!passwords.VerifyDummy(password)) return std::nullopt;
    return false;
  }
  return passwords.Verify(found->Password, password);
}

std::string LoggedName(std::string_view typed) {
  constexpr std::size_t kMaxBytes = 64;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string_view shown = typed.substr(0, kMaxBytes);
  // Not in the middle of a character.
  if (shown.size() < typed.size())
    while (!shown.empty() && (static_cast<unsigned char>(typed[shown.size()]) & 0xC0) == 0x80) shown.remove_suffix(1);
  std::string out = "\"";
  for (unsigned char c : shown) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  if (shown.size() < typed.size()) out += "…";
  return out;
}

void UpgradePasswordIfNeeded(AccountService& accounts, PasswordPool& passwords, const AccountRow& account,
                             std::string_view plain) {
  if (!base::utils::NeedsUpgrade(account.Password)) return;
  try {
    std::optional<std::string> fresh = passwords.Hash(plain);
    if (!fresh) {
      base::global::Log().Info(fmt::format("账号[{}]的密码格式升级推迟到下次登录: 密码计算繁忙", account.Username));
      return;
    }
    std::string hashed = std::move(*fresh);
    if (!accounts.PasswordColumnFits(hashed.size())) {
      base::global::Log().Warn(
          fmt::format("账号[{}]的密码仍为旧格式: t_sys_account.password 列容纳不下 {} 个字符的新格式，请加宽该列",
                      account.Username, hashed.size()));
      return;
    }
    AccountRow update;
    update.Id = account.Id;
    update.Password = std::move(hashed);
    accounts.Update(update);
  } catch (const std::exception& e) {
    base::global::Log().Warn(fmt::format("账号[{}]的密码格式升级失败: {}", account.Username, e.what()));
  }
}

std::string GeoipUrl(std::string_view base, std::string_view clientIp) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string ip;
  for (unsigned char c : clientIp) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == ':') {
      ip += static_cast<char>(c);
    } else {
      ip += '%';
      ip += kHex[c >> 4];
      ip += kHex[c & 0x0f];
    }
  }
  return fmt::format("{}/json/{}?lang=zh-CN", base, ip);
}

void SaveLogin(AccountService& accounts, std::uint64_t accountId, const std::string& clientIp,
               const std::string& geoipUrl) {
  AccountRow update;
  update.Id = accountId;
  update.LastLoginTime = base::model::DateTime::Now();
  try {
    accounts.Update(update);
  } catch (const base::biz::BizError& e) {
    // The service has logged the driver's text with this message already.
    base::global::Log().Error(e.Error());
    return;
  } catch (const std::exception& e) {
    base::global::Log().Error(fmt::format("更新账号信息失败: {}", e.what()));
    return;
  }

  if (geoipUrl.empty()) return;
  auto res = base::httpclient::NewRequest(GeoipUrl(geoipUrl, clientIp)).SetTimeout(kGeoipTimeoutSeconds).Get();
  auto body = res.BodyToMap();
  if (body.Error) {
    base::global::Log().Error(fmt::format("获取客户端ip地址信息失败：{}", *body.Error));
    return;
  }
  if (!body.Map) return;
  const boost::json::value* status = body.Map->if_contains("status");
  if (!status || !status->is_string() || status->get_string() == "fail") return;
  std::string line = fmt::format("{}-{}登录", MemberText(*body.Map, "regionName"), MemberText(*body.Map, "city"));
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void StartSaveLogin(base::utils::BackgroundExecutor& background, AccountService& accounts, std::uint64_t accountId,
                    std::string clientIp, std::string geoipUrl) {
  if (!background.Post([&accounts, accountId, ip = std::move(clientIp), url = std::move(geoipUrl)] {
        SaveLogin(accounts, accountId, ip, url);
      }))
    base::global::Log().Warn("登录后台任务队列已满，已丢弃本次登录记录");
}

void SignInService::Refuse(std::string_view username, std::string_view address, int waitSeconds) {
  base::global::Log().Warn(fmt::format("登录已拒绝: 用户名 {}, 地址 {}, 失败次数过多, {} 秒后可再试",
                                       LoggedName(username), address, waitSeconds));
  throw base::biz::ClientError(fmt::format("登录失败次数过多，请 {} 秒后再试", waitSeconds));
}

std::pair<std::string, std::string> SignInService::NewCaptcha() { return base::captcha::Generate(d_.captchas); }

void SignInService::CheckCaptcha(const std::string& cid, const std::string& answer) {
  if (!d_.captchas.Verify(cid, answer)) throw base::biz::ClientError("验证码错误");
}

SignInService::Granted SignInService::SignIn(const std::string& username, const std::string& password,
                                             const std::string& address) {
  // Refusals cost no password work and hold nothing: they are answered before it.
  if (int wait = d_.limiter.AddressWait(address)) Refuse(username, address, wait);
  std::optional<AccountRow> found = FindAccount(d_.accounts, username);
  SignInLimiter::Attempt attempt = d_.limiter.Begin(LimitKey(found, username), address);
  // Busy: held back too long only by attempts still being checked; no limit was reached.
  if (!attempt && attempt.Busy()) throw base::biz::Unavailable(std::string(kLoginBusy));
  if (!attempt) Refuse(username, address, attempt.WaitSeconds());

  std::optional<bool> verified = VerifyCredentials(d_.passwords, found, password);
  if (!verified) throw base::biz::Unavailable(std::string(kLoginBusy));
  if (!*verified) {
    attempt.Failed();
    throw base::biz::ClientError(std::string(kBadCredentials));
  }
  attempt.Succeeded();

  AccountRow& account = *found;
  if (!account.IsEnable()) throw base::biz::ClientError("该账号不可用");
  // Read again after the slow check: a password changed or an account disabled meanwhile ended
  // every session it had, and this one must not begin after that.
  std::optional<AccountRow> current = FindAccount(d_.accounts, account.Username);
  if (!current || current->Id != account.Id || current->Password != account.Password)
    throw base::biz::ClientError(std::string(kBadCredentials));
  if (!current->IsEnable()) throw base::biz::ClientError("该账号不可用");
  Granted granted;
  // A password that is still the user name is a new account's first one, also from before
  // accounts carried the flag.
  granted.mustChangePassword = current->MustChangePassword || password == account.Username;
  UpgradePasswordIfNeeded(d_.accounts, d_.passwords, account, password);

  std::vector<AccountResourceRow> resources;
  d_.resources.OfAccount(account.Id, resources);
  granted.permissions = PermissionCodes(resources);
  for (auto& r : resources)
    if (r.Type == kResourceMenu) granted.menus.push_back(std::move(r));
  d_.permissions.SaveCodes(account.Id, granted.permissions);
  // A role or resource change that read the codes before this save replaced nothing: read once
  // more, after it.
  if (std::vector<std::string> now = d_.codes.Granted(account.Id); now != granted.permissions)
    d_.permissions.UpdateCodes(account.Id, std::move(now));

  StartSaveLogin(d_.background, d_.accounts, account.Id, address, d_.geoipUrl);

  granted.token = base::ctx::CreateToken(account.Id, account.Username, granted.mustChangePassword);
  granted.username = account.Username;
  return granted;
}

void SignInService::SignOut(const std::string& token) {
  // The permission check has just passed this token: it can only have expired since, and is then
  // refused anyway.
  const base::ctx::ParsedToken parsed = base::ctx::ParseToken(token);
  if (parsed) d_.permissions.SignOut(parsed.Account->Id, token, parsed.ExpiresAt);
}

void SignInService::ChangePassword(const base::model::LoginAccount& signedIn, const std::string& oldPassword,
                                   const std::string& newPassword, const std::string& token) {
  AccountRow account;
  account.Id = signedIn.Id;
  // A failure of the database raises: a server error (logged).
  if (!d_.accounts.Find(account, {"id", "username", "password", "status"})) throw base::biz::NotFound("账号不存在");
  if (!account.IsEnable()) throw base::biz::ClientError("该账号不可用");
  std::optional<bool> oldMatches = d_.passwords.Verify(account.Password, oldPassword);
  if (!oldMatches) throw base::biz::Unavailable(std::string(kPasswordBusy));
  if (!*oldMatches) throw base::biz::ClientError("旧密码错误");
  if (newPassword == oldPassword) throw base::biz::ClientError(std::string(kSamePassword));
  // Sign-in takes a password that is the user name for a first one, to be replaced again.
  if (newPassword == account.Username) throw base::biz::ClientError(std::string(kPasswordIsUsername));

  std::optional<std::string> hashed = d_.passwords.Hash(newPassword);
  if (!hashed) throw base::biz::Unavailable(std::string(kPasswordBusy));
  if (!d_.accounts.PasswordColumnFits(hashed->size())) {
    base::global::Log().Warn(
        fmt::format("t_sys_account.password 列容纳不下 {} 个字符的密码格式，请加宽该列", hashed->size()));
    throw base::biz::ClientError("修改密码失败");
  }
  // Before the write as well as after it: when the other tokens cannot be ended (a shared state
  // that is down) the password stays as it was, and a sign-in with the old password in between
  // gets a token that the second revocation ends.
  d_.permissions.RevokeOthers(account.Id, token);
  d_.accounts.SetOwnPassword(account.Id, *hashed);
  d_.permissions.RevokeOthers(account.Id, token);
}

}  // namespace server::sys
