// The sign-in limiter on a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/sys/login_limiter.hpp"
#include "support/limiter_burst.hpp"

namespace {

using server::sys::LoginLimiter;
using namespace std::chrono_literals;

// Drives the limiter directly, with no server. The fixture gives it a clock that reads now_, so
// the tests step through locks and windows without sleeping. A test makes a limiter, sends
// attempts through Try or Fail and compares the wait it is told. Time stands still unless a test
// moves now_, which is why exact seconds can be expected.
class LoginLimiterTest : public ::testing::Test {
 protected:
  // The lambda reads now_ through the fixture at the time of the call, so moving now_ also reaches
  // limiters already made.
  LoginLimiter Make(LoginLimiter::Settings s = {}) {
    return LoginLimiter(s, [this] { return now_; });
  }
  // One attempt that ends as told; the wait when it was refused (0: admitted).
  int Try(LoginLimiter& l, const std::string& account, const std::string& address, bool right) {
    auto a = l.Begin(account, address);
    if (!a) return a.WaitSeconds();
    if (right) a.Succeeded();
    else a.Failed();
    return 0;
  }
  // ASSERT_EQ returns from this helper, not from the calling test, which goes on with the failure
  // recorded.
  void Fail(LoginLimiter& l, const std::string& account, const std::string& address, int times) {
    for (int i = 0; i < times; ++i) ASSERT_EQ(Try(l, account, address, false), 0) << account << " try " << i;
  }

  LoginLimiter::Clock::time_point now_ = LoginLimiter::Clock::time_point{} + 1000h;
};

TEST_F(LoginLimiterTest, FiveFailuresInARowLockForADoublingTimeUpToFiveMinutes) {
  auto l = Make();
  Fail(l, "alice", "10.0.0.1", 5);
  // Each row: the wait the next attempt is told, then the lock passes and one more guess fails.
  const std::vector<int> waits = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
  // The two refused tries in a row of the table must neither lengthen the lock nor clear the
  // count. The admitted failure at the end sets the next wait: after 128 comes 256, then 512 is
  // cut to 300.
  for (int expected : waits) {
    EXPECT_EQ(Try(l, "alice", "10.0.0.1", true), expected) << "refused even with the right password";
    // Waits are rounded up. With a wait of 4, 3.999 s pass and the 1 ms left is told as 1, because
    // 0 would mean admitted.
    now_ += std::chrono::seconds(expected) - 1ms;
    EXPECT_EQ(Try(l, "alice", "10.0.0.1", true), 1) << "still locked just before the end";
    now_ += 1ms;
    EXPECT_EQ(Try(l, "alice", "10.0.0.1", false), 0) << "one attempt when the lock has passed";
  }
}

TEST_F(LoginLimiterTest, ASuccessStartsTheCountAgain) {
  auto l = Make();
  Fail(l, "alice", "10.0.0.1", 4);
  EXPECT_EQ(Try(l, "alice", "10.0.0.1", true), 0);
  Fail(l, "alice", "10.0.0.1", 4);
  // The fifth failure is itself admitted; the lock meets the attempt after it.
  EXPECT_EQ(Try(l, "alice", "10.0.0.1", false), 0);
  EXPECT_EQ(Try(l, "alice", "10.0.0.1", true), 1) << "five in a row since the success";
  now_ += 1s;
  EXPECT_EQ(Try(l, "alice", "10.0.0.1", true), 0);
  EXPECT_EQ(Try(l, "alice", "10.0.0.1", false), 0) << "the count started again: no lock after one failure";
}

TEST_F(LoginLimiterTest, ALockHoldsOnlyForThatAccountAtThatAddress) {
  auto l = Make();
  Fail(l, "alice", "203.0.113.9", 5);  // an attacker far away
  EXPECT_EQ(Try(l, "alice", "203.0.113.9", true), 1);
  EXPECT_EQ(Try(l, "alice", "10.0.0.1", true), 0) << "the real user at her own address";
  EXPECT_EQ(Try(l, "bob", "203.0.113.9", true), 0) << "another account from the attacker's address";
  EXPECT_EQ(l.AddressWait("203.0.113.9"), 0);
}

TEST_F(LoginLimiterTest, AnAddressPastAHundredFailuresInAMinuteIsRefusedForTheRestOfIt) {
  auto l = Make();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(Try(l, "user" + std::to_string(i), "198.51.100.7", false), 0) << i;
    // The first failure is at 0 s and the other 99 at 20 s, so 40 s of the minute remain. Every
    // account fails once, which keeps the account lock out of the result.
    if (i == 0) now_ += 20s;  // the window began with the first failure
  }
  EXPECT_EQ(l.AddressWait("198.51.100.7"), 40);
  EXPECT_EQ(Try(l, "someone-new", "198.51.100.7", true), 40) << "even a right password";
  EXPECT_EQ(Try(l, "user1", "198.51.100.8", false), 0) << "another address";
  now_ += 39s;
  EXPECT_EQ(Try(l, "someone-new", "198.51.100.7", true), 1);
  now_ += 1s;
  EXPECT_EQ(l.AddressWait("198.51.100.7"), 0);
  EXPECT_EQ(Try(l, "someone-new", "198.51.100.7", true), 0) << "a new minute";
  // Successes do not count, and they do not wipe the failures either.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(Try(l, "someone-new", "198.51.100.7", true), 0);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Try(l, "x" + std::to_string(i), "198.51.100.7", false), 0) << i;
  // The clock has not moved since the first of these failures opened the window, so the full 60 s
  // remain.
  EXPECT_EQ(Try(l, "someone-new", "198.51.100.7", true), 60);
}

TEST_F(LoginLimiterTest, AttemptsInFlightCountUntilTheyEnd) {
  LoginLimiter::Settings s;
  s.inFlightWait = 0ms;  // held back: busy at once
  auto l = Make(s);
  std::vector<LoginLimiter::Attempt> open;
  for (int i = 0; i < 5; ++i) {
    open.push_back(l.Begin("alice", "10.0.0.1"));
    ASSERT_TRUE(open.back()) << i;
  }
  auto sixth = l.Begin("alice", "10.0.0.1");
  EXPECT_FALSE(sixth) << "a burst gets no more guesses than five in a row";
  EXPECT_TRUE(sixth.Busy()) << "no failure has been counted";
  EXPECT_EQ(sixth.WaitSeconds(), 1);
  for (auto& a : open) a.Failed();
  auto locked = l.Begin("alice", "10.0.0.1");
  EXPECT_EQ(locked.WaitSeconds(), 1) << "the five failed: locked";
  EXPECT_FALSE(locked.Busy());
  now_ += 1s;

  // Attempts that end without an outcome (a database error, a full pool) count as nothing.
  {
    std::vector<LoginLimiter::Attempt> undecided;
    for (int i = 0; i < 3; ++i) undecided.push_back(l.Begin("bob", "10.0.0.2"));
  }
  Fail(l, "bob", "10.0.0.2", 4);
  EXPECT_EQ(Try(l, "bob", "10.0.0.2", true), 0);
  EXPECT_EQ(l.TrackedAccounts(), 1u) << "alice's failures only";
}

// Simultaneous attempts: the right ones all go through, as many wrong ones get no more checks than
// the same ones in a row, whether the account's limit or the address's holds them back.
TEST_F(LoginLimiterTest, SimultaneousAttemptsWaitForThoseInFlightInsteadOfBeingRefused) {
  LoginLimiter::Settings s;
  s.addressFailures = 8;
  const auto alice = [](int) { return std::string("alice"); };
  const auto many = [](int i) { return "user" + std::to_string(i); };
  struct Case {
    const char* what;
    std::function<std::string(int)> account;
    bool right;
    int checked, refused, mostInFlight;
  } cases[] = {
      {"one account, right password", alice, true, 20, 0, 5},
      {"one account, wrong password", alice, false, 5, 15, 5},
      {"many accounts at one address, right", many, true, 20, 0, 8},
      {"many accounts at one address, wrong", many, false, 8, 12, 8},
  };
  for (const auto& tc : cases) {
    auto l = Make(s);
    const auto b = limiter_test::RunBurst({&l}, 20, tc.account, "10.0.0.1", tc.right);
    EXPECT_EQ(b.checked, tc.checked) << tc.what;
    EXPECT_EQ(b.refused, tc.refused) << tc.what;
    EXPECT_EQ(b.busy, 0) << tc.what;
    EXPECT_LE(b.mostInFlight, tc.mostInFlight) << tc.what;
  }
}

// The wait is bounded, and so is the number of attempts waiting: past either, busy, and nothing
// is counted against the account.
TEST_F(LoginLimiterTest, AWaitThatRunsOutIsBusyAndCountsNothing) {
  struct Case {
    const char* what;
    std::chrono::milliseconds wait;
    int maxWaiting;
  } cases[] = {{"the wait runs out", 50ms, 32}, {"too many waiting", 5000ms, 0}};
  for (const auto& tc : cases) {
    LoginLimiter::Settings s;
    s.inFlightWait = tc.wait;
    s.maxWaiting = tc.maxWaiting;
    auto l = Make(s);
    Fail(l, "alice", "10.0.0.1", 2);
    std::vector<LoginLimiter::Attempt> open;
    for (int i = 0; i < 3; ++i) open.push_back(l.Begin("alice", "10.0.0.1"));
    auto held = l.Begin("alice", "10.0.0.1");
    EXPECT_FALSE(held) << tc.what;
    EXPECT_TRUE(held.Busy()) << tc.what;
    open.clear();  // ended without an outcome
    Fail(l, "alice", "10.0.0.1", 2);
    EXPECT_EQ(Try(l, "alice", "10.0.0.1", true), 0) << tc.what << ": four failures counted, not more";
  }
}

TEST_F(LoginLimiterTest, MemoryIsBoundedAndEntriesExpire) {
  LoginLimiter::Settings s;
  s.maxKeys = 8;
  auto l = Make(s);
  // Every round brings a new account and a new address, so both tables are offered 50 keys for 8
  // places.
  for (int i = 0; i < 50; ++i) Fail(l, "user" + std::to_string(i), "10.0.0." + std::to_string(i), 1);
  EXPECT_LE(l.TrackedAccounts(), 8u);
  EXPECT_LE(l.TrackedAddresses(), 8u);
  EXPECT_EQ(Try(l, "user49", "10.0.0.49", true), 0);

  // Failures are forgotten after a quarter of an hour without another; a window after its minute.
  auto m = Make();
  Fail(m, "alice", "10.0.0.1", 4);
  Fail(m, "bob", "10.0.0.2", 3);
  EXPECT_EQ(m.TrackedAccounts(), 2u);
  EXPECT_EQ(m.TrackedAddresses(), 2u);
  now_ += 60s;
  EXPECT_EQ(m.TrackedAddresses(), 0u);
  EXPECT_EQ(m.TrackedAccounts(), 2u);
  // This makes 16 minutes since the last failure, past the 15 that keep an account's count.
  now_ += 15min;
  EXPECT_EQ(m.TrackedAccounts(), 0u);
  Fail(m, "alice", "10.0.0.1", 4);
  EXPECT_EQ(Try(m, "alice", "10.0.0.1", false), 0) << "the old four were forgotten";
}

TEST_F(LoginLimiterTest, LongNamesAreKeptAsDigests) {
  auto l = Make();
  const std::string huge(1 << 20, 'a');
  Fail(l, huge, "10.0.0.1", 5);
  EXPECT_EQ(Try(l, huge, "10.0.0.1", true), 1);
  EXPECT_EQ(Try(l, huge + "b", "10.0.0.1", true), 0) << "a different name";
  // The name and the address never run together into another pair's key.
  Fail(l, std::string("x\0y", 3), "a", 5);
  EXPECT_EQ(Try(l, std::string("x\0y", 3), "a", true), 1);
  // Joined as address, zero byte, account, both pairs would give the same bytes: a, 0, x, 0, y.
  // The explicit length 3 keeps the zero byte inside the string.
  EXPECT_EQ(Try(l, "y", std::string("a\0x", 3), true), 0);
}

}  // namespace
