#include "base/ctx/permission.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/biz/biz_error.hpp"
#include "base/cache/timed_cache.hpp"
#include "base/ctx/token.hpp"

namespace base::ctx {

// Shared and immutable: the check on every guarded request copies a pointer, not the list.
using Codes = std::shared_ptr<const std::vector<std::string>>;

struct DefaultPermissionCodeRegistry::Impl {
  std::once_flag once;
  std::unique_ptr<cache::TimedCache<Codes>> cache;
  std::atomic<cache::TimedCache<Codes>*> ready{nullptr};

  cache::TimedCache<Codes>* Get() const { return ready.load(std::memory_order_acquire); }
  cache::TimedCache<Codes>& Create() {
    std::call_once(once, [this] {
      cache = std::make_unique<cache::TimedCache<Codes>>(std::chrono::minutes(TokenExpireMinutes()),
                                                         std::chrono::seconds(5));
      ready.store(cache.get(), std::memory_order_release);
    });
    return *cache;
  }
};

DefaultPermissionCodeRegistry::DefaultPermissionCodeRegistry() : impl_(new Impl) {}
DefaultPermissionCodeRegistry::~DefaultPermissionCodeRegistry() { delete impl_; }

bool DefaultPermissionCodeRegistry::Created() const { return impl_->Get() != nullptr; }

bool DefaultPermissionCodeRegistry::HasCode(std::uint64_t accountId, std::string_view code) {
  auto* c = impl_->Get();
  if (!c) return false;
  auto codes = c->Get(std::to_string(accountId));
  if (!codes) return false;
  for (const auto& saved : **codes)
    if (saved == code) return true;
  return false;
}

void DefaultPermissionCodeRegistry::Remove(std::uint64_t accountId) {
  if (auto* c = impl_->Get()) c->Delete(std::to_string(accountId));
}

void DefaultPermissionCodeRegistry::SaveCodes(std::uint64_t accountId, std::vector<std::string> codes) {
  impl_->Create().Put(std::to_string(accountId), std::make_shared<const std::vector<std::string>>(std::move(codes)));
}

PermissionCodeRegistry& PermissionRegistry() {
  // Never destroyed: its janitor thread must not race the process's exit.
  static auto* registry = new DefaultPermissionCodeRegistry();
  return *registry;
}

void SavePermissionCodes(std::uint64_t accountId, std::vector<std::string> codes) {
  PermissionRegistry().SaveCodes(accountId, std::move(codes));
}

void RemovePermissionCodes(std::uint64_t accountId) { PermissionRegistry().Remove(accountId); }

namespace {
const std::exception_ptr& Refused() {
  static const std::exception_ptr e = std::make_exception_ptr(biz::PermissionErr);
  return e;
}
}  // namespace

std::exception_ptr PermissionHandler(ReqCtx& rc) {
  const auto& perm = rc.RequiredPermission;
  if (perm && !perm->NeedToken) return nullptr;
  if (!rc.WebCtx) return Refused();
  auto& req = rc.WebCtx->Req();
  std::string token(req.Header("Authorization"));
  if (token.empty()) token = req.Query("token").value_or("");
  if (token.empty()) return Refused();
  ParsedToken parsed = ParseToken(token);
  if (!parsed) return Refused();
  if (perm && !perm->Code.empty() && !PermissionRegistry().HasCode(parsed.Account->Id, perm->Code)) return Refused();
  rc.LoginAccount = std::move(parsed.Account);
  return nullptr;
}

}  // namespace base::ctx
