#include "server/redis/redis_cache.hpp"

#include <exception>
#include <utility>
#include <vector>

namespace server::devops::application {

RedisCache::~RedisCache() {
  std::map<std::uint64_t, std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(mu_);
    slots.swap(slots_);
  }
  for (auto& [id, slot] : slots)
    if (slot->instance) slot->instance->Cli().Close();
}

std::shared_ptr<RedisInstance> RedisCache::Get(std::uint64_t id, const Build& build) {
  std::shared_ptr<Slot> slot;
  std::promise<std::shared_ptr<RedisInstance>> promise;
  {
    std::unique_lock lock(mu_);
    auto& s = slots_[id];
    if (!s) s = std::make_shared<Slot>();
    if (s->instance) return s->instance;
    if (s->pending.valid()) {
      auto wait = s->pending;
      lock.unlock();
      return wait.get();  // the builder's instance, or its failure raised again
    }
    slot = s;
    slot->pending = promise.get_future().share();
  }

  std::shared_ptr<RedisInstance> built;
  std::exception_ptr failure;
  try {
    built = build();
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(mu_);
    slot->pending = {};
    auto it = slots_.find(id);
    const bool attached = it != slots_.end() && it->second == slot;
    if (built && attached) slot->instance = built;
    if (attached && !built) slots_.erase(it);
  }
  if (failure) {
    promise.set_exception(failure);
    std::rethrow_exception(failure);
  }
  promise.set_value(built);
  return built;
}

void RedisCache::Close(std::uint64_t id) {
  std::shared_ptr<RedisInstance> instance;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    instance = std::move(it->second->instance);
    slots_.erase(it);
  }
  if (instance) instance->Cli().Close();
}

std::size_t RedisCache::Size() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [id, slot] : slots_)
    if (slot->instance) ++n;
  return n;
}

}  // namespace server::devops::application
