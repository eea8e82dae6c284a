#pragma once
// The permission check (the before-interceptor of every API request) and the registry of the
// permission codes each signed-in account holds.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ctx/req_ctx.hpp"

namespace base::ctx {

class PermissionCodeRegistry {
 public:
  PermissionCodeRegistry();
  virtual ~PermissionCodeRegistry() = default;
  // True when the account's saved codes (not yet expired) contain exactly `code`.
  virtual bool HasCode(std::uint64_t accountId, std::string_view code) = 0;
  // Drops the account's codes and refuses every token of it issued until now: disabling or
  // deleting an account locks it out at once, not when its tokens expire.
  virtual void Remove(std::uint64_t accountId) = 0;
  // Refuses every token of the account issued until now except `keep`, which goes on with the
  // codes saved: a password change ends the account's other sessions, not the one that made it.
  // `keep` then also counts as a token whose account has set its own password (Kept).
  virtual void RevokeOthers(std::uint64_t accountId, std::string_view keep) = 0;
  // True when the account was removed or revoked after (or in the second of) `issuedAtUnix`,
  // within one token lifetime, unless `token` is the one the last RevokeOthers kept; a later
  // sign-in's tokens pass, earlier ones never again.
  virtual bool Revoked(std::uint64_t accountId, std::int64_t issuedAtUnix, std::string_view token) = 0;
  bool Revoked(std::uint64_t accountId, std::int64_t issuedAtUnix) { return Revoked(accountId, issuedAtUnix, {}); }
  // True for the token the account's last RevokeOthers kept, while no removal came after it.
  virtual bool Kept(std::uint64_t accountId, std::string_view token) = 0;
  // Replaces the account's codes; they live one token lifetime from now.
  virtual void SaveCodes(std::uint64_t accountId, std::vector<std::string> codes) = 0;
  // Replaces the codes of a signed-in account (one with codes saved), which keep their expiry;
  // an account without saved codes gets none. Its next guarded request, on any instance, is
  // answered by the new ones: how role and resource changes reach accounts already signed in.
  // `codes` is asked only for an account that has codes saved, so a change reaching many
  // accounts reads the codes of those signed in, not of all.
  using CodeSource = std::function<std::vector<std::string>()>;
  virtual void UpdateCodes(std::uint64_t accountId, const CodeSource& codes) = 0;
  void UpdateCodes(std::uint64_t accountId, std::vector<std::string> codes) {
    UpdateCodes(accountId, CodeSource([&codes] { return std::move(codes); }));
  }
  // Refuses this one token of the account (it expires at expiresAtUnix) from now until it
  // expires, and no longer; the account's other tokens keep working. Only its digest
  // (TokenDigest) is kept.
  virtual void SignOut(std::uint64_t accountId, std::string_view token, std::int64_t expiresAtUnix) = 0;
  // True when the token was signed out. An account that signed out no token within a lifetime
  // (nearly every one) costs no digest.
  virtual bool SignedOut(std::uint64_t accountId, std::string_view token) = 0;

  // Called with an account's id after anything above changed what its tokens may do (a removal,
  // a revocation, a sign-out, codes saved or replaced), made here or, with a registry shared by
  // instances, heard from another. Runs on the thread that made or heard the change, with the
  // listeners' lock held: it must be quick. No call starts once the returned handle is gone.
  using Listener = std::function<void(std::uint64_t accountId)>;
  [[nodiscard]] std::shared_ptr<void> Listen(Listener listener);

 protected:
  void Changed(std::uint64_t accountId);

 private:
  struct Listeners;
  std::shared_ptr<Listeners> listeners_;
};

// The refusal of a token whose account has still to replace the password it was given, on every
// route but changing it and signing out (code 400, so that it is told apart from a bad token).
inline constexpr std::string_view kMustChangePassword = "请先修改初始密码";

// The tokens signed out in this process: an entry per token (its digest), each dropped once the
// token is past its expiry and refused as expired anyway.
class SignedOutTokens {
 public:
  using Now = std::function<std::int64_t()>;  // Unix seconds
  explicit SignedOutTokens(Now now = {});     // default: the system clock
  // A token already past expiresAtUnix is not kept.
  void Add(std::uint64_t accountId, std::string_view token, std::int64_t expiresAtUnix);
  bool Contains(std::uint64_t accountId, std::string_view token);
  std::size_t Size() const;

 private:
  struct Account {
    std::int64_t latest = 0;  // the last expiry among the tokens
    std::unordered_map<std::string, std::int64_t> tokens;  // digest -> expiry
  };
  std::int64_t NowUnix() const;
  void DropExpired(std::int64_t now);  // mu_ held

  // Expiries are Unix seconds; a token is valid through its expiry's second.
  const Now now_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint64_t, Account> byAccount_;
  std::atomic<std::size_t> size_{0};  // tokens held, read without the lock
};

// Over a timed cache: entries live one token lifetime, expired ones are swept every 5 s.
class DefaultPermissionCodeRegistry final : public PermissionCodeRegistry {
 public:
  explicit DefaultPermissionCodeRegistry(std::chrono::minutes lifetime);
  ~DefaultPermissionCodeRegistry() override;
  using PermissionCodeRegistry::Revoked;
  bool HasCode(std::uint64_t accountId, std::string_view code) override;
  void Remove(std::uint64_t accountId) override;
  void RevokeOthers(std::uint64_t accountId, std::string_view keep) override;
  bool Revoked(std::uint64_t accountId, std::int64_t issuedAtUnix, std::string_view token) override;
  bool Kept(std::uint64_t accountId, std::string_view token) override;
  void SaveCodes(std::uint64_t accountId, std::vector<std::string> codes) override;
  void UpdateCodes(std::uint64_t accountId, const CodeSource& codes) override;
  using PermissionCodeRegistry::UpdateCodes;
  void SignOut(std::uint64_t accountId, std::string_view token, std::int64_t expiresAtUnix) override;
  bool SignedOut(std::uint64_t accountId, std::string_view token) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The token a request carries: the header Authorization taken whole, else the query parameter
// token; empty when there is none.
std::string RequestToken(http::Context& c);

// The before-interceptor over `registry` (which must outlive it): routes opened with
// WithNeedToken(false) pass untouched; otherwise the token (RequestToken) must be valid, not
// revoked in the registry (Revoked), not signed out (SignedOut), and, when the route names a
// code, the account must hold it in the registry. Sets LoginAccount.
// Returns biz::PermissionErr (501 "token error") to refuse. A token with the mustChangePassword
// claim passes only routes marked BeforePasswordChange, or once it was the one that changed the
// password (Kept); elsewhere it is refused with kMustChangePassword.
HandlerInterceptorFunc PermissionHandler(PermissionCodeRegistry& registry);

}  // namespace base::ctx
