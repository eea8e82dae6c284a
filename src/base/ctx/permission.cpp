#include "base/ctx/permission.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>

#include "base/biz/biz_error.hpp"
#include "base/cache/timed_cache.hpp"
#include "base/ctx/token.hpp"

namespace base::ctx {

// Shared and immutable: the check on every guarded request copies a pointer, not the list.
using Codes = std::shared_ptr<const std::vector<std::string>>;

struct DefaultPermissionCodeRegistry::Impl {
  explicit Impl(std::chrono::minutes lifetime) : cache(lifetime, std::chrono::seconds(5)), revoked(lifetime, std::chrono::seconds(5)) {}
  cache::TimedCache<Codes> cache;
  // When each removed account was removed, Unix milliseconds; kept one token lifetime, as long as
  // any token issued before it.
  cache::TimedCache<std::int64_t> revoked;
  SignedOutTokens signedOut;
};

DefaultPermissionCodeRegistry::DefaultPermissionCodeRegistry(std::chrono::minutes lifetime)
    : impl_(std::make_unique<Impl>(lifetime)) {}

DefaultPermissionCodeRegistry::~DefaultPermissionCodeRegistry() {
  impl_->cache.StopJanitor();
  impl_->revoked.StopJanitor();
}

bool DefaultPermissionCodeRegistry::HasCode(std::uint64_t accountId, std::string_view code) {
  auto codes = impl_->cache.Get(std::to_string(accountId));
  if (!codes) return false;
  for (const auto& saved : **codes)
    if (saved == code) return true;
  return false;
}

void DefaultPermissionCodeRegistry::Remove(std::uint64_t accountId) {
  const auto key = std::to_string(accountId);
  impl_->cache.Delete(key);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  impl_->revoked.Put(key, now.count());
}

bool DefaultPermissionCodeRegistry::Revoked(std::uint64_t accountId, std::int64_t issuedAtUnix) {
  auto at = impl_->revoked.Get(std::to_string(accountId));
  // A token carries whole seconds: one issued in the second of the removal may be older than it.
  return at && issuedAtUnix <= *at / 1000;
}

void DefaultPermissionCodeRegistry::SaveCodes(std::uint64_t accountId, std::vector<std::string> codes) {
  const auto key = std::to_string(accountId);
  // A sign-in in the second of a removal: its token (whole seconds) would be taken for an old
  // one, so the removal moves back to the second before.
  const auto nowSec = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (auto at = impl_->revoked.Get(key); at && *at / 1000 >= nowSec) impl_->revoked.Put(key, nowSec * 1000 - 1);
  impl_->cache.Put(key, std::make_shared<const std::vector<std::string>>(std::move(codes)));
}

void DefaultPermissionCodeRegistry::SignOut(std::uint64_t accountId, std::string_view token, std::int64_t expiresAtUnix) {
  impl_->signedOut.Add(accountId, token, expiresAtUnix);
}

bool DefaultPermissionCodeRegistry::SignedOut(std::uint64_t accountId, std::string_view token) {
  return impl_->signedOut.Contains(accountId, token);
}

// ------------------------------------------------------------------------ signed-out tokens

SignedOutTokens::SignedOutTokens(Now now) : now_(std::move(now)) {}

std::int64_t SignedOutTokens::NowUnix() const {
  if (now_) return now_();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void SignedOutTokens::Add(std::uint64_t accountId, std::string_view token, std::int64_t expiresAtUnix) {
  const std::int64_t now = NowUnix();
  if (now > expiresAtUnix) return;
  std::string digest = TokenDigest(token);
  std::unique_lock lock(mu_);
  // Sign-outs are rare next to requests: each one clears out what expired since the last.
  DropExpired(now);
  Account& account = byAccount_[accountId];
  account.latest = std::max(account.latest, expiresAtUnix);
  if (account.tokens.insert_or_assign(std::move(digest), expiresAtUnix).second) ++size_;
}

bool SignedOutTokens::Contains(std::uint64_t accountId, std::string_view token) {
  if (size_.load(std::memory_order_relaxed) == 0) return false;
  const std::int64_t now = NowUnix();
  {
    std::shared_lock lock(mu_);
    auto account = byAccount_.find(accountId);
    if (account == byAccount_.end()) return false;
    if (now <= account->second.latest) {
      auto it = account->second.tokens.find(TokenDigest(token));
      return it != account->second.tokens.end() && now <= it->second;
    }
  }
  // Every token the account signed out has expired: its entries go, and its requests stop paying
  // for the digest.
  std::unique_lock lock(mu_);
  if (auto account = byAccount_.find(accountId); account != byAccount_.end() && now > account->second.latest) {
    size_ -= account->second.tokens.size();
    byAccount_.erase(account);
  }
  return false;
}

std::size_t SignedOutTokens::Size() const { return size_.load(); }

void SignedOutTokens::DropExpired(std::int64_t now) {
  for (auto account = byAccount_.begin(); account != byAccount_.end();) {
    size_ -= std::erase_if(account->second.tokens, [now](const auto& entry) { return now > entry.second; });
    account = account->second.tokens.empty() ? byAccount_.erase(account) : std::next(account);
  }
}

namespace {
const std::exception_ptr& Refused() {
  static const std::exception_ptr e = std::make_exception_ptr(biz::PermissionErr);
  return e;
}
}  // namespace

std::string RequestToken(http::Context& c) {
  auto& req = c.Req();
  std::string token(req.Header("Authorization"));
  if (token.empty()) token = req.Query("token").value_or("");
  return token;
}

HandlerInterceptorFunc PermissionHandler(PermissionCodeRegistry& registry) {
  return [&registry](ReqCtx& rc) -> std::exception_ptr {
    const auto& perm = rc.RequiredPermission;
    if (perm && !perm->NeedToken) return nullptr;
    if (!rc.WebCtx) return Refused();
    const std::string token = RequestToken(*rc.WebCtx);
    if (token.empty()) return Refused();
    ParsedToken parsed = ParseToken(token);
    if (!parsed) return Refused();
    const std::int64_t issuedAt = parsed.ExpiresAt - static_cast<std::int64_t>(TokenExpireMinutes()) * 60;
    if (registry.Revoked(parsed.Account->Id, issuedAt) || registry.SignedOut(parsed.Account->Id, token))
      return Refused();
    if (perm && !perm->Code.empty() && !registry.HasCode(parsed.Account->Id, perm->Code)) return Refused();
    rc.LoginAccount = std::move(parsed.Account);
    return nullptr;
  };
}

}  // namespace base::ctx
