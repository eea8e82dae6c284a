#include "server/sys/login_service.hpp"

#include <cstdio>
#include <exception>

#include <boost/json.hpp>

#include "base/biz/assert.hpp"
#include "base/biz/biz_error.hpp"
#include "base/config/config.hpp"
#include "base/global/global.hpp"
#include "base/httpclient/httpclient.hpp"
#include "base/model/error.hpp"
#include "base/utils/password.hpp"
#include "base/utils/sprintf.hpp"

namespace server::sys::application {

namespace {

using AccountRow = domain::entity::Account;

constexpr std::string_view kPasswordColumnWidthSql =
    "SELECT CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS "
    "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 't_sys_account' AND COLUMN_NAME = 'password'";

constexpr long kGeoipTimeoutSeconds = 5;

// A JSON member as plain text: strings as they are, other values as JSON, absent as "".
std::string MemberText(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (!v) return {};
  if (v->is_string()) return std::string(v->get_string());
  return boost::json::serialize(*v);
}

}  // namespace

std::optional<AccountRow> FindAccount(application::Account& accountApp, std::string_view username) {
  if (username.empty()) return std::nullopt;
  AccountRow account;
  account.Username = std::string(username);
  base::model::Err err =
      accountApp.GetAccount(account, {"id", "username", "password", "status", "must_change_password"});
  if (err == base::model::ErrRecordNotFound) return std::nullopt;
  // The database failed: a server error (logged), not a wrong password.
  if (err) throw std::runtime_error("查询账号失败: " + err.Error());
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

bool PasswordColumnFits(base::mysql::Pool& db, std::size_t length) {
  try {
    auto r = db.Exec(kPasswordColumnWidthSql);
    if (r.rows.empty() || r.rows[0].empty() || !r.rows[0][0]) return false;
    return std::stoull(*r.rows[0][0]) >= length;
  } catch (const std::exception& e) {
    base::global::Log().Warnf("读取密码列长度失败: %s", e.what());
    return false;
  }
}

void UpgradePasswordIfNeeded(base::mysql::Pool& db, application::Account& accountApp, PasswordPool& passwords,
                             const AccountRow& account, std::string_view plain) {
  if (!base::utils::NeedsUpgrade(account.Password)) return;
  try {
    std::optional<std::string> fresh = passwords.Hash(plain);
    if (!fresh) {
      base::global::Log().Infof("账号[%s]的密码格式升级推迟到下次登录: 密码计算繁忙", account.Username);
      return;
    }
    std::string hashed = std::move(*fresh);
    if (!PasswordColumnFits(db, hashed.size())) {
      base::global::Log().Warnf(
          "账号[%s]的密码仍为旧格式: t_sys_account.password 列容纳不下 %d 个字符的新格式，请加宽该列",
          account.Username, hashed.size());
      return;
    }
    AccountRow update;
    update.Id = account.Id;
    update.Password = std::move(hashed);
    accountApp.Update(update);
  } catch (const std::exception& e) {
    base::global::Log().Warnf("账号[%s]的密码格式升级失败: %s", account.Username, e.what());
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
  return std::string(base) + base::utils::Sprintf("/json/%s?lang=zh-CN", ip);
}

void SaveLogin(application::Account& accountApp, std::uint64_t accountId, const std::string& clientIp,
               const std::string& geoipUrl) {
  AccountRow update;
  update.Id = accountId;
  update.LastLoginTime = base::model::DateTime::Now();
  try {
    accountApp.Update(update);
  } catch (const base::biz::BizError& e) {
    // The repository has logged the driver's text with this message already.
    base::global::Log().Error(e.Error());
    return;
  } catch (const std::exception& e) {
    base::global::Log().Errorf("更新账号信息失败: %s", e.what());
    return;
  }

  const std::string& base = geoipUrl;
  if (base.empty()) return;
  auto res = base::httpclient::NewRequest(GeoipUrl(base, clientIp)).SetTimeout(kGeoipTimeoutSeconds).Get();
  auto body = res.BodyToMap();
  if (body.Error) {
    base::global::Log().Errorf("获取客户端ip地址信息失败：%s", *body.Error);
    return;
  }
  if (!body.Map) return;
  const boost::json::value* status = body.Map->if_contains("status");
  if (!status || !status->is_string() || status->get_string() == "fail") return;
  std::string line = base::utils::Sprintf("%s-%s登录", MemberText(*body.Map, "regionName"), MemberText(*body.Map, "city"));
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void StartSaveLogin(base::utils::BackgroundExecutor& background, Account& accountApp, std::uint64_t accountId,
                    std::string clientIp, std::string geoipUrl) {
  if (!background.Post([&accountApp, accountId, ip = std::move(clientIp), url = std::move(geoipUrl)] {
        SaveLogin(accountApp, accountId, ip, url);
      }))
    base::global::Log().Warn("登录后台任务队列已满，已丢弃本次登录记录");
}

}  // namespace server::sys::application
