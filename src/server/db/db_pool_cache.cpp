#include "server/db/db_pool_cache.hpp"

#include <exception>
#include <utility>
#include <vector>

namespace server::devops::infrastructure::db {

DbPoolCache::DbPoolCache(DbPoolSettings settings) : settings_(std::move(settings)) {}

DbPoolCache::~DbPoolCache() {
  std::unordered_map<std::uint64_t, Slot> slots;
  {
    std::lock_guard lock(mu_);
    slots.swap(slots_);
  }
  for (auto& [id, slot] : slots)
    if (slot.ready) slot.ready->Close();
}

base::mysql::Options DbPoolCache::OptionsFor(std::string_view host, unsigned port, std::string_view user,
                                             std::string_view password, std::string_view database) const {
  base::mysql::Options o;
  o.host = std::string(host);
  o.port = port;
  o.user = std::string(user);
  o.password = std::string(password);
  o.database = std::string(database);
  o.connectTimeout = settings_.connectTimeout;
  o.readTimeout = settings_.readTimeout;
  o.writeTimeout = settings_.writeTimeout;
  o.waitTimeout = settings_.waitTimeout;
  o.maxOpen = settings_.maxOpen;
  o.maxIdle = settings_.maxIdle;
  o.maxLifetime = settings_.maxLifetime;
  return o;
}

std::shared_ptr<DbInstance> DbPoolCache::GetOrOpen(std::uint64_t id, const Opener& open) {
  std::promise<std::shared_ptr<DbInstance>> promise;
  std::uint64_t ticket = 0;
  {
    std::unique_lock lock(mu_);
    if (auto it = slots_.find(id); it != slots_.end()) {
      if (it->second.ready) return it->second.ready;
      auto opening = it->second.opening;
      lock.unlock();
      return opening.get();  // raises what the opener raised
    }
    ticket = ++nextTicket_;
    slots_.emplace(id, Slot{ticket, promise.get_future().share(), nullptr});
  }

  std::shared_ptr<DbInstance> instance;
  try {
    instance = open();
  } catch (...) {
    {
      std::lock_guard lock(mu_);
      if (auto it = slots_.find(id); it != slots_.end() && it->second.ticket == ticket) slots_.erase(it);
    }
    promise.set_exception(std::current_exception());
    throw;
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = slots_.find(id); it != slots_.end() && it->second.ticket == ticket) it->second.ready = instance;
  }
  promise.set_value(instance);
  return instance;
}

std::shared_ptr<DbInstance> DbPoolCache::Find(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = slots_.find(id);
  return it == slots_.end() ? nullptr : it->second.ready;
}

void DbPoolCache::Close(std::uint64_t id) {
  std::shared_ptr<DbInstance> instance;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    instance = std::move(it->second.ready);
    slots_.erase(it);
  }
  if (instance) instance->Close();
}

std::size_t DbPoolCache::Size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

std::size_t DbPoolCache::BusyConnections() const {
  std::vector<std::shared_ptr<DbInstance>> ready;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, slot] : slots_)
      if (slot.ready) ready.push_back(slot.ready);
  }
  std::size_t n = 0;
  for (const auto& db : ready) {
    const auto st = db->Pool().Stats();
    if (st.open > st.idle) n += static_cast<std::size_t>(st.open - st.idle);
  }
  return n;
}

}  // namespace server::devops::infrastructure::db
