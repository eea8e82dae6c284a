#pragma once
// Simultaneous sign-in attempts against a limiter (in process or shared), as many requests at once
// would make them: every thread starts together, an admitted attempt "checks the password" for a
// moment and ends as told.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "server/sys/login_limiter.hpp"

namespace limiter_test {

struct Burst {
  int checked = 0;       // admitted: the password was checked
  int refused = 0;       // refused for failures counted
  int busy = 0;          // answered busy (held back by attempts in flight too long)
  int mostInFlight = 0;  // the most checks running at one time
};

// `n` attempts at once; attempt i goes to limiters[i % size] for account(i) from `address`.
inline Burst RunBurst(const std::vector<server::sys::SignInLimiter*>& limiters, int n,
                      const std::function<std::string(int)>& account, const std::string& address, bool right,
                      std::chrono::milliseconds check = std::chrono::milliseconds(5)) {
  std::atomic<int> checked{0}, refused{0}, busy{0}, inFlight{0}, most{0};
  std::latch start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto attempt = limiters[i % limiters.size()]->Begin(account(i), address);
      if (!attempt) {
        ++(attempt.Busy() ? busy : refused);
        return;
      }
      ++checked;
      const int now = ++inFlight;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(check);
      --inFlight;
      if (right) attempt.Succeeded();
      else attempt.Failed();
    });
  for (auto& t : threads) t.join();
  return {checked.load(), refused.load(), busy.load(), most.load()};
}

}  // namespace limiter_test
