#pragma once
// How a machine's client is being used: when it was last used (a lookup or any session's
// activity) and how many sessions are open on it. The client cache keeps an entry while a session
// is open and lets it expire a fixed time after its last use.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace base::ssh {

class Usage {
 public:
  using Clock = std::chrono::steady_clock;

  Usage() { Touch(); }
  void Touch() { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::time_point LastUse() const {
    return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed)));
  }
  void Pin() {
    open_.fetch_add(1, std::memory_order_relaxed);
    Touch();
  }
  void Unpin() {
    open_.fetch_sub(1, std::memory_order_relaxed);
    Touch();
  }
  int OpenSessions() const { return open_.load(std::memory_order_relaxed); }

 private:
  std::atomic<Clock::rep> last_{0};
  std::atomic<int> open_{0};
};

}  // namespace base::ssh
