#include "base/ctx/permission.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "base/biz/errors.hpp"
#include "base/cache/timed_cache.hpp"
#include "base/ctx/token.hpp"

namespace base::ctx {

// ------------------------------------------------------------------------------- listeners

struct PermissionCodeRegistry::Listeners {
  std::mutex mu;
  std::uint64_t last = 0;
  std::map<std::uint64_t, Listener> byId;
};

PermissionCodeRegistry::PermissionCodeRegistry() : listeners_(std::make_shared<Listeners>()) {}

std::shared_ptr<void> PermissionCodeRegistry::Listen(Listener listener) {
  std::uint64_t id;
  {
    std::lock_guard lock(listeners_->mu);
    id = ++listeners_->last;
    listeners_->byId.emplace(id, std::move(listener));
  }
  // The handle may outlive the registry: it holds the list only weakly.
  return std::shared_ptr<void>(nullptr, [weak = std::weak_ptr<Listeners>(listeners_), id](void*) {
    if (auto l = weak.lock()) {
      std::lock_guard lock(l->mu);
      l->byId.erase(id);
    }
  });
}

void PermissionCodeRegistry::Changed(std::uint64_t accountId) {
  std::lock_guard lock(listeners_->mu);
  for (auto& [id, listener] : listeners_->byId) listener(accountId);
}

// -------------------------------------------------------------------- the registry in process

namespace {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Shared and immutable: the check on every guarded request copies a pointer, not the list.
struct SavedCodes {
  std::vector<std::string> list;
  std::int64_t expiresMs = 0;  // Unix ms, one token lifetime from the sign-in that saved them
};
using Codes = std::shared_ptr<const SavedCodes>;

// The account's last removal or revocation, and the token a revocation kept (its digest; empty
// after a removal). One value, so that a check never sees the stamp of one and the token of
// another.
struct Revocation {
  std::int64_t atMs = 0;  // Unix ms
  std::string kept;
};

}  // namespace

struct DefaultPermissionCodeRegistry::Impl {
  explicit Impl(std::chrono::minutes lifetime)
      : lifetime(lifetime), cache(lifetime, std::chrono::seconds(5)), revoked(lifetime, std::chrono::seconds(5)) {}
  const std::chrono::minutes lifetime;
  // Writers (sign-in, removal, revocation, replaced codes) one at a time, so a replacement never
  // lands on codes saved after it read them; checks read without it.
  std::mutex writing;
  cache::TimedCache<Codes> cache;
  // Kept one token lifetime, as long as any token issued before the stamp.
  cache::TimedCache<Revocation> revoked;
  SignedOutTokens signedOut;
};

DefaultPermissionCodeRegistry::DefaultPermissionCodeRegistry(std::chrono::minutes lifetime)
    : impl_(std::make_unique<Impl>(lifetime)) {}

DefaultPermissionCodeRegistry::~DefaultPermissionCodeRegistry() = default;

bool DefaultPermissionCodeRegistry::HasCode(std::uint64_t accountId, std::string_view code) {
  auto codes = impl_->cache.Get(std::to_string(accountId));
  if (!codes || NowMs() >= (*codes)->expiresMs) return false;
  for (const auto& saved : (*codes)->list)
    if (saved == code) return true;
  return false;
}

void DefaultPermissionCodeRegistry::Remove(std::uint64_t accountId) {
  const auto key = std::to_string(accountId);
  {
    std::lock_guard lock(impl_->writing);
    impl_->cache.Delete(key);
    impl_->revoked.Put(key, Revocation{NowMs(), {}});
  }
  Changed(accountId);
}

void DefaultPermissionCodeRegistry::RevokeOthers(std::uint64_t accountId, std::string_view keep) {
  const auto key = std::to_string(accountId);
  {
    std::lock_guard lock(impl_->writing);
    impl_->revoked.Put(key, Revocation{NowMs(), TokenDigest(keep)});
  }
  Changed(accountId);
}

bool DefaultPermissionCodeRegistry::Revoked(std::uint64_t accountId, std::int64_t issuedAtUnix,
                                            std::string_view token) {
  auto r = impl_->revoked.Get(std::to_string(accountId));
  // A token carries whole seconds: one issued in the second of the removal may be older than it.
  if (!r || issuedAtUnix > r->atMs / 1000) return false;
  return r->kept.empty() || r->kept != TokenDigest(token);
}

bool DefaultPermissionCodeRegistry::Kept(std::uint64_t accountId, std::string_view token) {
  auto r = impl_->revoked.Get(std::to_string(accountId));
  return r && !r->kept.empty() && r->kept == TokenDigest(token);
}

void DefaultPermissionCodeRegistry::SaveCodes(std::uint64_t accountId, std::vector<std::string> codes) {
  const auto key = std::to_string(accountId);
  {
    std::lock_guard lock(impl_->writing);
    // A sign-in in the second of a removal: its token (whole seconds) would be taken for an old
    // one, so the removal moves back to the second before.
    const std::int64_t nowMs = NowMs();
    if (auto at = impl_->revoked.Get(key); at && at->atMs / 1000 >= nowMs / 1000)
      impl_->revoked.Put(key, Revocation{nowMs / 1000 * 1000 - 1, at->kept});
    const auto life = std::chrono::duration_cast<std::chrono::milliseconds>(impl_->lifetime).count();
    impl_->cache.Put(key, std::make_shared<const SavedCodes>(SavedCodes{std::move(codes), nowMs + life}));
  }
  Changed(accountId);
}

void DefaultPermissionCodeRegistry::UpdateCodes(std::uint64_t accountId, const CodeSource& source) {
  const auto key = std::to_string(accountId);
  // Read before the lock: reading them may take a query, and sign-ins wait for the lock.
  if (auto saved = impl_->cache.Get(key); !saved || (*saved)->expiresMs <= NowMs()) return;
  std::vector<std::string> codes = source();
  {
    std::lock_guard lock(impl_->writing);
    auto saved = impl_->cache.Get(key);
    if (!saved) return;
    if ((*saved)->expiresMs <= NowMs()) return;
    // The entry may outlive the codes now; they expire by their own time all the same.
    impl_->cache.Put(key, std::make_shared<const SavedCodes>(SavedCodes{std::move(codes), (*saved)->expiresMs}));
  }
  Changed(accountId);
}

void DefaultPermissionCodeRegistry::SignOut(std::uint64_t accountId, std::string_view token, std::int64_t expiresAtUnix) {
  impl_->signedOut.Add(accountId, token, expiresAtUnix);
  Changed(accountId);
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
  static const std::exception_ptr e = std::make_exception_ptr(biz::Forbidden());
  return e;
}
const std::exception_ptr& PasswordToChange() {
  static const std::exception_ptr e = std::make_exception_ptr(biz::ClientError(std::string(kMustChangePassword)));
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
    const std::uint64_t id = parsed.Account->Id;
    if (registry.Revoked(id, IssuedAt(parsed), token) || registry.SignedOut(id, token)) return Refused();
    if (parsed.MustChangePassword && !(perm && perm->BeforePasswordChange) && !registry.Kept(id, token))
      return PasswordToChange();
    if (perm && !perm->Code.empty() && !registry.HasCode(id, perm->Code)) return Refused();
    rc.LoginAccount = std::move(parsed.Account);
    return nullptr;
  };
}

}  // namespace base::ctx
