// The watch of long-lived sessions: a session ends once its token is refused, at once when the
// registry reports a change of its account, within the period when no report comes (a message
// lost between instances), never while the registry cannot answer, and never after its handle
// went.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/ctx/permission.hpp"
#include "base/ctx/session_watch.hpp"
#include "base/ctx/token.hpp"
#include "support/eventually.hpp"

namespace ctx = base::ctx;
using namespace std::chrono_literals;

namespace {

// Refuses the tokens it is told to, and tells its listeners only when asked to.
class StubRegistry final : public ctx::PermissionCodeRegistry {
 public:
  using PermissionCodeRegistry::Revoked;
  void Refuse(const std::string& token, bool report) {
    std::uint64_t id = ctx::ParseToken(token).Account->Id;
    {
      std::lock_guard lock(mu_);
      refused_.insert(token);
    }
    if (report) Changed(id);
  }
  void Fail(bool f) { failing_ = f; }

  bool Revoked(std::uint64_t, std::int64_t, std::string_view token) override {
    ++asked_;
    if (failing_) throw std::runtime_error("unreachable");
    std::lock_guard lock(mu_);
    const bool refused = refused_.contains(std::string(token));
    ++answered_;
    return refused;
  }
  // Checks asked so far, and those answered (their outcome fixed).
  int Asked() const { return asked_; }
  int Answered() const { return answered_; }
  bool SignedOut(std::uint64_t, std::string_view) override { return false; }
  bool HasCode(std::uint64_t, std::string_view) override { return true; }
  void Remove(std::uint64_t) override {}
  void RevokeOthers(std::uint64_t, std::string_view) override {}
  bool Kept(std::uint64_t, std::string_view) override { return false; }
  void SaveCodes(std::uint64_t, std::vector<std::string>) override {}
  void UpdateCodes(std::uint64_t, const CodeSource&) override {}
  void SignOut(std::uint64_t, std::string_view, std::int64_t) override {}

 private:
  std::mutex mu_;
  std::set<std::string> refused_;
  std::atomic<bool> failing_{false};
  std::atomic<int> asked_{0}, answered_{0};
};

bool Within(std::chrono::milliseconds limit, const std::atomic<int>& ended, int want = 1) {
  return quillon_test::Eventually([&] { return ended.load() >= want; }, limit);
}

class SessionWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ctx::SetTokenSettings("session-watch-test-key", 60); }
  base::utils::PeriodicTasks tasks_;  // runs the checks
};

TEST_F(SessionWatchTest, AReportedChangeEndsTheSessionAtOnceAndOnlyIt) {
  StubRegistry reg;
  ctx::SessionWatch watch(reg, tasks_, 1h);  // no periodic check during the test
  const std::string mine = ctx::CreateToken(1, "a"), other = ctx::CreateToken(2, "b");
  std::atomic<int> endedMine{0}, endedOther{0};
  auto h1 = watch.Add(mine, [&] { ++endedMine; });
  auto h2 = watch.Add(other, [&] { ++endedOther; });
  EXPECT_EQ(watch.Count(), 2u);
  reg.Refuse(mine, true);
  EXPECT_TRUE(Within(1s, endedMine));
  reg.Refuse(mine, true);  // at most once
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(endedMine.load(), 1);
  EXPECT_EQ(endedOther.load(), 0);
  EXPECT_EQ(watch.Count(), 1u);
}

TEST_F(SessionWatchTest, WithoutAReportThePeriodicCheckEndsIt) {
  StubRegistry reg;
  ctx::SessionWatch watch(reg, tasks_, 100ms);
  const std::string token = ctx::CreateToken(3, "c");
  std::atomic<int> ended{0};
  auto h = watch.Add(token, [&] { ++ended; });
  // The check a new session gets at once is over.
  ASSERT_TRUE(quillon_test::Eventually([&] { return reg.Answered() >= 1; }));
  ASSERT_EQ(ended.load(), 0);
  reg.Refuse(token, false);  // as if the message from another instance were lost
  EXPECT_TRUE(Within(2s, ended));
}

TEST_F(SessionWatchTest, AnUnansweredCheckEndsNothingAndIsAskedAgain) {
  StubRegistry reg;
  ctx::SessionWatch watch(reg, tasks_, 50ms);
  const std::string token = ctx::CreateToken(4, "d");
  std::atomic<int> ended{0};
  auto h = watch.Add(token, [&] { ++ended; });
  reg.Fail(true);
  const int before = reg.Asked();
  EXPECT_TRUE(quillon_test::Eventually([&] { return reg.Asked() >= before + 2; }, 2s)) << "not asked again";
  EXPECT_EQ(ended.load(), 0);
  reg.Refuse(token, true);  // still failing: a report is not an answer
  const int reported = reg.Asked();
  EXPECT_TRUE(quillon_test::Eventually([&] { return reg.Asked() >= reported + 2; }, 2s)) << "not asked again";
  EXPECT_EQ(ended.load(), 0);
  reg.Fail(false);
  EXPECT_TRUE(Within(2s, ended));
}

TEST_F(SessionWatchTest, AGoneHandleOrAnInvalidTokenAreHandledAndTheWatchStopsCleanly) {
  StubRegistry reg;
  std::atomic<int> ended{0}, invalid{0};
  std::shared_ptr<void> outlives;
  {
    ctx::SessionWatch watch(reg, tasks_, 1h);
    const std::string token = ctx::CreateToken(5, "e");
    auto h = watch.Add(token, [&] { ++ended; });
    h.reset();
    EXPECT_EQ(watch.Count(), 0u);
    reg.Refuse(token, true);
    // A token that no longer parses (it expired between the check and the watch) ends at once.
    auto bad = watch.Add("not-a-token", [&] { ++invalid; });
    EXPECT_TRUE(Within(1s, invalid));
    outlives = watch.Add(ctx::CreateToken(6, "f"), [&] { ++ended; });
  }
  outlives.reset();  // after the watch went: nothing to do, nothing breaks
  EXPECT_EQ(ended.load(), 0);
}

}  // namespace
