#pragma once
// Values under text keys that expire a fixed time after they were stored (reads do not extend
// them). An expired entry reads as absent; expired entries are dropped by the next write once
// per sweep interval, so the map never holds more than what was written in the last lifetime
// plus one interval, with no janitor thread.
//
// The clock is injectable, so tests move time instead of waiting for it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace base::cache {

template <class V>
class TimedCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // A lifetime of 0 (or less) keeps entries until they are deleted.
  TimedCache(std::chrono::nanoseconds lifetime, std::chrono::nanoseconds sweepInterval, Now now = &Clock::now)
      : lifetime_(lifetime), sweepInterval_(sweepInterval), now_(std::move(now)), lastSweep_(now_()) {}
  TimedCache(const TimedCache&) = delete;
  TimedCache& operator=(const TimedCache&) = delete;

  // Stores (or replaces) the value; its lifetime starts now.
  void Put(const std::string& key, V value) {
    const auto now = now_();
    std::unique_lock lock(mu_);
    SweepIfDue(now);
    items_.insert_or_assign(key, Item{std::move(value), now});
  }

  // The live value, or nothing.
  [[nodiscard]] std::optional<V> Get(const std::string& key) const {
    const auto now = now_();
    std::shared_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || Expired(it->second, now)) return std::nullopt;
    return it->second.value;
  }

  void Delete(const std::string& key) {
    const auto now = now_();
    std::unique_lock lock(mu_);
    SweepIfDue(now);
    items_.erase(key);
  }

  // Entries held, expired ones not swept yet included.
  [[nodiscard]] std::size_t Count() const {
    std::shared_lock lock(mu_);
    return items_.size();
  }

 private:
  struct Item {
    V value;
    Clock::time_point stored;
  };

  // Alive at the very instant its lifetime ends.
  bool Expired(const Item& item, Clock::time_point now) const {
    return lifetime_.count() > 0 && now - item.stored > lifetime_;
  }

  void SweepIfDue(Clock::time_point now) {
    if (lifetime_.count() <= 0 || now - lastSweep_ < sweepInterval_) return;
    lastSweep_ = now;
    std::erase_if(items_, [&](const auto& entry) { return Expired(entry.second, now); });
  }

  const std::chrono::nanoseconds lifetime_;
  const std::chrono::nanoseconds sweepInterval_;
  const Now now_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Item> items_;
  Clock::time_point lastSweep_;
};

}  // namespace base::cache
