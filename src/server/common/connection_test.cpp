/*
 * Runs a caller's connection test within an allowance of failures per account, by reusing the
 * sign-in limiter. Run asks the limiter for an attempt, runs the test and then settles the attempt
 * as failed or succeeded.
 */
#include "server/common/connection_test.hpp"

#include <climits>
#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/biz/errors.hpp"
#include "base/global/global.hpp"

namespace server::common {

namespace {

sys::SignInLimiter::Settings LimiterSettings(const ConnectionTests::Limits& limits) {
  sys::SignInLimiter::Settings s;
  // Run passes the same empty account name for everyone, so a lock on that name would shut out all
  // accounts; INT_MAX keeps it out of reach.
  s.failuresBeforeLock = INT_MAX;
  s.addressFailures = limits.failures;
  s.addressWindow = limits.window;
  s.inFlightWait = {};  // a test may take seconds: one past the limit is refused at once
  return s;
}

}  // namespace

ConnectionTests::ConnectionTests(Limits limits, sys::SignInLimiter::Now now)
    : limiter_(LimiterSettings(limits), std::move(now)) {}

void ConnectionTests::Run(std::uint64_t accountId, std::string_view failure, std::string_view target,
                          const std::function<void()>& test) {
  // The id goes in as the address: account 7 is counted under "account 7".
  auto attempt = limiter_.Begin("", "account " + std::to_string(accountId));
  if (!attempt) {
    base::global::Log().Warn(fmt::format("连接测试已拒绝: 账号 {} 失败次数过多 ({})", accountId, target));
    throw base::biz::ClientError(fmt::format("连接测试失败次数过多，请 {} 秒后再试", attempt.WaitSeconds()));
  }
  try {
    test();
  } catch (const std::exception& e) {
    attempt.Failed();
    base::global::Log().Warn(fmt::format("连接测试失败: 账号 {}, {}: {}", accountId, target, e.what()));
    throw base::biz::Unavailable(std::string(failure));
  }
  attempt.Succeeded();
}

ConnectionTests& SharedConnectionTests() {
  static ConnectionTests tests;
  return tests;
}

}  // namespace server::common
