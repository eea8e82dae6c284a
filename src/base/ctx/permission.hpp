#pragma once
// The permission check (the before-interceptor of every API request) and the registry of the
// permission codes each signed-in account holds.
#include <chrono>
#include <cstdint>
#include <memory>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/req_ctx.hpp"

namespace base::ctx {

class PermissionCodeRegistry {
 public:
  virtual ~PermissionCodeRegistry() = default;
  // True when the account's saved codes (not yet expired) contain exactly `code`.
  virtual bool HasCode(std::uint64_t accountId, std::string_view code) = 0;
  // Drops the account's codes and refuses every token of it issued until now: disabling or
  // deleting an account locks it out at once, not when its tokens expire.
  virtual void Remove(std::uint64_t accountId) = 0;
  // True when the account was removed after (or in the second of) `issuedAtUnix`, within one
  // token lifetime; a later sign-in's tokens pass, earlier ones never again.
  virtual bool Revoked(std::uint64_t accountId, std::int64_t issuedAtUnix) {
    return (void)accountId, (void)issuedAtUnix, false;
  }
  // Replaces the account's codes; they live one token lifetime from now.
  virtual void SaveCodes(std::uint64_t accountId, std::vector<std::string> codes) = 0;
};

// Over a timed cache: entries live one token lifetime, a janitor sweeps every 5 s.
class DefaultPermissionCodeRegistry final : public PermissionCodeRegistry {
 public:
  explicit DefaultPermissionCodeRegistry(std::chrono::minutes lifetime);
  ~DefaultPermissionCodeRegistry() override;  // the janitor is joined
  bool HasCode(std::uint64_t accountId, std::string_view code) override;
  void Remove(std::uint64_t accountId) override;
  bool Revoked(std::uint64_t accountId, std::int64_t issuedAtUnix) override;
  void SaveCodes(std::uint64_t accountId, std::vector<std::string> codes) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The before-interceptor over `registry` (which must outlive it): routes opened with
// WithNeedToken(false) pass untouched; otherwise the token (header Authorization taken whole,
// else the query parameter token) must be valid, not revoked in the registry (Revoked), and,
// when the route names a code, the account must hold it in the registry. Sets LoginAccount.
// Returns biz::PermissionErr (501 "token error") to refuse.
HandlerInterceptorFunc PermissionHandler(PermissionCodeRegistry& registry);

}  // namespace base::ctx
