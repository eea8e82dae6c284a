// The password pool: bounded threads, a bounded queue refused at once, failures passed back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/utils/password.hpp"
#include "server/sys/password_pool.hpp"
#include "support/eventually.hpp"

namespace {

using server::sys::PasswordPool;

// Work that holds its thread until the gate opens, counting how many hold one at once.
class Gate {
 public:
  // Counts the caller in and wakes any WaitRunning before it sleeps. The wait gives up the mutex,
  // so other work can enter and be counted while this one holds its thread.
  void Hold() {
    std::unique_lock lock(mu_);
    ++running_;
    maxRunning_ = std::max(maxRunning_, running_);
    ++ran_;
    changed_.notify_all();
    // Once the gate is open this returns at once, so queued work that starts later runs straight
    // through.
    changed_.wait(lock, [this] { return open_; });
    --running_;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    // Holders and WaitRunning sleep on the same condition variable, so waking just one could pick
    // the wrong sleeper.
    changed_.notify_all();
  }
  // Waits for exactly n holders and has no time limit, so n must be a number the pool can reach.
  void WaitRunning(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return running_ == n; });
  }
  int MaxRunning() {
    std::lock_guard lock(mu_);
    return maxRunning_;
  }
  int Ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int running_ = 0, maxRunning_ = 0, ran_ = 0;
};

// Needed before testing a refusal: a caller thread that has started may not have queued its work
// yet.
void WaitQueued(PasswordPool& pool, std::size_t n) {
  // Bounded: a pool that never queues fails the test instead of hanging it.
  quillon_test::Eventually([&] { return pool.Queued() == n; }, std::chrono::seconds(10));
  ASSERT_EQ(pool.Queued(), n);
}

TEST(PasswordPool, RunsAtMostItsThreadsAndRefusesPastTheQueueAtOnce) {
  // Room for five in all, 2 running and 3 queued; the next one is refused.
  PasswordPool pool({.threads = 2, .queueLimit = 3});
  Gate gate;
  const std::function<void()> hold = [&] { gate.Hold(); };
  std::vector<std::thread> callers;
  std::atomic<int> accepted{0};
  for (int i = 0; i < 2; ++i) callers.emplace_back([&] { accepted += pool.TryRun(hold); });
  // Both threads must have taken their work first. Otherwise those two could still fill queue
  // places and one of the next three would be refused.
  gate.WaitRunning(2);
  for (int i = 0; i < 3; ++i) callers.emplace_back([&] { accepted += pool.TryRun(hold); });
  WaitQueued(pool, 3);

  // Both threads busy and the queue full: refused without running, and without waiting.
  bool ran = false;
  EXPECT_FALSE(pool.TryRun([&] { ran = true; }));
  EXPECT_FALSE(ran);
  // HashPassword runs here on the test's own thread; only the check of the result asks the pool.
  EXPECT_FALSE(pool.Verify(base::utils::HashPassword("x", 1), "x").has_value());
  EXPECT_FALSE(pool.Hash("x").has_value());
  EXPECT_FALSE(pool.VerifyDummy("x"));

  // Must come before the joins: TryRun returns after its work is done, so the callers stay blocked
  // while the gate is shut.
  gate.Open();
  for (auto& t : callers) t.join();
  // Each accepted call adds 1: 2 running plus 3 queued.
  EXPECT_EQ(accepted, 5);
  EXPECT_EQ(gate.Ran(), 5);
  EXPECT_EQ(gate.MaxRunning(), 2);
  EXPECT_EQ(pool.Queued(), 0u);
}

TEST(PasswordPool, IdleThreadsTakeWorkEvenWithoutAQueue) {
  // With no queue places, work can only go to an idle thread. Three rounds show the single thread
  // becomes available again each time.
  PasswordPool pool({.threads = 1, .queueLimit = 0});
  for (int i = 0; i < 3; ++i) {
    int n = 0;
    EXPECT_TRUE(pool.TryRun([&] { n = 7; }));
    EXPECT_EQ(n, 7);
  }
}

TEST(PasswordPool, AnswersWhatTheWorkComputesAndRaisesWhatItRaises) {
  PasswordPool pool({.threads = 1, .queueLimit = 1});
  const std::string stored = base::utils::HashPassword("right", 1000);
  EXPECT_EQ(pool.Verify(stored, "right"), std::optional<bool>(true));
  // A wrong password is an answer, false. An empty optional means the pool refused the work.
  EXPECT_EQ(pool.Verify(stored, "wrong"), std::optional<bool>(false));
  auto hashed = pool.Hash("new-one");
  ASSERT_TRUE(hashed);
  EXPECT_TRUE(base::utils::VerifyPassword(*hashed, "new-one"));
  EXPECT_TRUE(pool.VerifyDummy("anything"));
  // The exception is raised in the calling thread. The pool has one thread, so the next call
  // passes only if that thread survived.
  EXPECT_THROW(pool.TryRun([] { throw std::runtime_error("kdf failed"); }), std::runtime_error);
  EXPECT_TRUE(pool.TryRun([] {})) << "a failure leaves the thread working";
}

TEST(PasswordPool, DefaultThreadsAreAFewCores) {
  const std::size_t n = PasswordPool::DefaultThreads();
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, 4u);
}

}  // namespace
