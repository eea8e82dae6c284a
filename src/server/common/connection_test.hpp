#pragma once
// The test connection that a machine, database or Redis record gets before it is saved.
//
// It reaches whatever address and port the form names, so it could map a network: which ports
// are closed, which are open and what speaks on them. Its answer therefore says only that the
// test failed (the cause goes to the log), and each account gets a bounded number of failed
// tests: past `failures` within one `window`, further tests are refused until the window ends.
// Tests under way count as failed until they end, so a burst of simultaneous ones gets no more.
// A test that succeeds costs nothing: it needs working credentials for a real server.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "server/sys/login_limiter.hpp"

namespace server::common {

class ConnectionTests {
 public:
  using Clock = sys::SignInLimiter::Clock;

  struct Limits {
    int failures = 10;
    std::chrono::seconds window{60};
  };

  explicit ConnectionTests(Limits limits, sys::SignInLimiter::Now now = Clock::now);
  ConnectionTests() : ConnectionTests(Limits{}) {}

  // Runs `test` for the account. Past the limit, raises BizError "连接测试失败次数过多，请 %d 秒后
  // 再试" without running it. A failure of `test` (any exception) is logged with `target` (what
  // was tested, never a password) and its text, and raised as the BizError `failure` alone.
  void Run(std::uint64_t accountId, std::string_view failure, std::string_view target,
           const std::function<void()>& test);

 private:
  // The sign-in limiter's per-address table, keyed by the account; its per-account lock is
  // switched off.
  sys::LoginLimiter limiter_;
};

// The one instance of this process, shared by the three registries so that a scan cannot be
// spread over them.
ConnectionTests& SharedConnectionTests();

}  // namespace server::common
