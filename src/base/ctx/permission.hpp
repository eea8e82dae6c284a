#pragma once
// The permission check (the before-interceptor of every API request) and the registry of the
// permission codes each signed-in account holds.
#include <cstdint>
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
  virtual void Remove(std::uint64_t accountId) = 0;
  // Replaces the account's codes; they live one token lifetime from now.
  virtual void SaveCodes(std::uint64_t accountId, std::vector<std::string> codes) = 0;
};

// Over a timed cache (entries live jwt.expire-time minutes, janitor every 5 s) created on the
// first SaveCodes, once even when sign-ins race.
class DefaultPermissionCodeRegistry final : public PermissionCodeRegistry {
 public:
  DefaultPermissionCodeRegistry();
  ~DefaultPermissionCodeRegistry() override;
  bool HasCode(std::uint64_t accountId, std::string_view code) override;
  void Remove(std::uint64_t accountId) override;
  void SaveCodes(std::uint64_t accountId, std::vector<std::string> codes) override;
  // Whether the cache exists yet (for tests).
  bool Created() const;

 private:
  struct Impl;
  Impl* impl_;
};

// The process-wide registry.
PermissionCodeRegistry& PermissionRegistry();

// SaveCodes on the process-wide registry; called at sign-in.
void SavePermissionCodes(std::uint64_t accountId, std::vector<std::string> codes);
// Forgets an account's codes at once (its account was disabled or deleted): routes guarded by a
// code refuse it from then on, even with a token still in time.
void RemovePermissionCodes(std::uint64_t accountId);

// The before-interceptor: routes opened with WithNeedToken(false) pass untouched; otherwise the
// token (header Authorization taken whole, else the query parameter token) must be valid and,
// when the route names a code, the account must hold it. Sets LoginAccount. Returns
// biz::PermissionErr (501 "token error") to refuse.
std::exception_ptr PermissionHandler(ReqCtx& rc);

}  // namespace base::ctx
