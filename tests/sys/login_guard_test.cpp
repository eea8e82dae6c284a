// Sign-in's password pool and limiter as the account routes use them, through HTTP against the
// real console schema, with a one-thread pool without a queue and a limiter on a clock the test
// moves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "base/utils/password.hpp"
#include "server/sys/login_limiter.hpp"
#include "server/sys/password_pool.hpp"
#include "support/console_fixture.hpp"

namespace {

using login_test::Answer;
using login_test::ConsoleTest;
using server::sys::LoginLimiter;
using server::sys::PasswordPool;
using namespace std::chrono_literals;

constexpr int kAddressFailures = 12;

std::atomic<LoginLimiter::Clock::rep> fakeNow{std::chrono::duration_cast<LoginLimiter::Clock::duration>(1000h).count()};

void Advance(LoginLimiter::Clock::duration d) { fakeNow += d.count(); }

struct GuardTag {
  static constexpr const char* kSchemaPrefix = "quillon_t_signin";

  static server::sys::SysModule::SignInTuning SignIn() {
    server::sys::SysModule::SignInTuning t;
    t.passwords = PasswordPool::Settings{.threads = 1, .queueLimit = 0};
    t.limiter.addressFailures = kAddressFailures;
    t.now = [] { return LoginLimiter::Clock::time_point(LoginLimiter::Clock::duration(fakeNow.load())); };
    return t;
  }
};

class SignInGuard : public ConsoleTest<GuardTag> {
 protected:
  void SetUp() override {
    ConsoleTest<GuardTag>::SetUp();
    // Whatever an earlier test counted has been forgotten.
    Advance(24h);
  }
};

// Holds the pool's only thread until released.
class PoolBlocker {
 public:
  explicit PoolBlocker(PasswordPool& pool) {
    worker_ = std::thread([this, &pool] {
      pool.TryRun([this] {
        std::unique_lock lock(mu_);
        holding_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
      });
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return holding_; });
  }
  ~PoolBlocker() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false, released_ = false;
  std::thread worker_;
};

TEST_F(SignInGuard, LocksGrowWhileGuessesGoOnAndASuccessEndsThem) {
  S().AddAccount("alice", base::utils::HashPassword("alice-pass-1", 1000));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(S().Login("alice", "guess").Msg(), "用户名或密码错误") << i;
  EXPECT_EQ(S().Login("alice", "alice-pass-1").Msg(), "登录失败次数过多，请 1 秒后再试");
  Advance(1s);
  EXPECT_EQ(S().Login("alice", "guess").Msg(), "用户名或密码错误");
  EXPECT_EQ(S().Login("alice", "alice-pass-1").Msg(), "登录失败次数过多，请 2 秒后再试");
  Advance(2s);
  EXPECT_EQ(S().Login("alice", "guess").Msg(), "用户名或密码错误");
  EXPECT_EQ(S().Login("alice", "alice-pass-1").Msg(), "登录失败次数过多，请 4 秒后再试");
  Advance(4s);
  ASSERT_EQ(S().Login("alice", "alice-pass-1").Code(), 200);
  EXPECT_EQ(S().Login("alice", "guess").Msg(), "用户名或密码错误") << "counting starts again";
  EXPECT_EQ(S().Login("alice", "alice-pass-1").Code(), 200);

  // Every refusal is logged with the name and the address, never a password.
  const std::string log = S().LogText();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[WARNING\][^\n]*登录已拒绝: 用户名 "alice", 地址 127\.0\.0\.1, 失败次数过多, 4 秒后可再试)")))
      << log;
  EXPECT_EQ(log.find("alice-pass-1"), std::string::npos);
}

TEST_F(SignInGuard, AnAddressWithTooManyFailuresWaitsForTheRestOfTheMinute) {
  S().AddAccount("alice", base::utils::HashPassword("alice-pass-1", 1000));
  // Unknown names, each failing once: no account lock, only the address's count.
  for (int i = 0; i < kAddressFailures; ++i) {
    ASSERT_EQ(S().Login("nobody" + std::to_string(i), "guess").Msg(), "用户名或密码错误") << i;
    if (i == 0) Advance(15s);
  }
  EXPECT_EQ(S().Login("alice", "alice-pass-1").Msg(), "登录失败次数过多，请 45 秒后再试") << "the right password too";
  Advance(45s);
  EXPECT_EQ(S().Login("alice", "alice-pass-1").Code(), 200);
}

TEST_F(SignInGuard, AFullPoolAnswersBusyAndRefusalsNeedNoPasswordWork) {
  S().AddAccount("alice", base::utils::HashPassword("alice-pass-1", 1000));
  S().AddAccount("carol", base::utils::HashPassword("carol-pass-1", 1000));
  const std::string token = S().Token("alice", "alice-pass-1");
  for (int i = 0; i < 5; ++i) ASSERT_EQ(S().Login("carol", "guess").Msg(), "用户名或密码错误");

  {
    PoolBlocker busy(S().P().sys.Passwords());
    // Nothing was checked: answered at once, and it counts as no failure.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(S().Login("alice", "guess").Msg(), "登录繁忙，请稍后再试") << i;
    EXPECT_EQ(S().Login("nobody", "guess").Msg(), "登录繁忙，请稍后再试");
    // A locked account is refused without waiting for a thread of the pool.
    EXPECT_EQ(S().Login("carol", "carol-pass-1").Msg(), "登录失败次数过多，请 1 秒后再试");
    Answer change = S().Call("POST", "/api/sys/accounts/change-password", token,
                             R"({"oldPassword":"alice-pass-1","newPassword":"brand-new-9"})");
    EXPECT_EQ(change.Code(), 400);
    EXPECT_EQ(change.Msg(), "系统繁忙，请稍后再试");
  }
  EXPECT_EQ(S().Login("alice", "alice-pass-1").Code(), 200) << "the busy answers were no failures";
}

}  // namespace
