// The periodic-task service: runs on an interval and on demand, one run of a task at a time,
// tasks side by side, cancel waiting for a run in progress, failures logged and survived, and a
// stop that handles may outlive. Progress is awaited on latches and futures, never on sleeps.
#include "base/utils/periodic_tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using base::utils::PeriodicTasks;

namespace {

constexpr auto kLong = 10s;  // the bound on a wait that must end; never reached when it works

TEST(PeriodicTasks, AnIntervalTaskRunsAgainAndAgain) {
  PeriodicTasks tasks;
  std::latch three(3);
  std::atomic<int> runs{0};
  auto h = tasks.Every(1ms, [&] {
    if (++runs <= 3) three.count_down();
  });
  three.wait();
  h.Cancel();
  const int after = runs.load();
  EXPECT_GE(after, 3);
  std::this_thread::yield();
  EXPECT_EQ(runs.load(), after) << "a cancelled task does not start again";
}

TEST(PeriodicTasks, AnOnDemandTaskRunsWhenAskedAndOnceMoreIfAskedWhileRunning) {
  PeriodicTasks tasks;
  std::promise<void> firstStarted;
  std::latch releaseFirst(1);
  std::promise<void> secondRan;
  std::atomic<int> runs{0};
  auto h = tasks.OnDemand([&] {
    const int n = ++runs;
    if (n == 1) {
      firstStarted.set_value();
      releaseFirst.wait();
    } else if (n == 2) {
      secondRan.set_value();
    }
  });
  EXPECT_EQ(runs.load(), 0);
  h.RunNow();
  ASSERT_EQ(firstStarted.get_future().wait_for(kLong), std::future_status::ready);
  h.RunNow();  // both asked while it runs: they make one more run, not two
  h.RunNow();
  releaseFirst.count_down();
  ASSERT_EQ(secondRan.get_future().wait_for(kLong), std::future_status::ready);
  h.Cancel();
  EXPECT_EQ(runs.load(), 2);
}

TEST(PeriodicTasks, CancelWaitsForTheRunInProgress) {
  PeriodicTasks tasks;
  std::promise<void> started;
  std::latch release(1);
  std::atomic<bool> finished{false};
  auto h = tasks.OnDemand([&] {
    started.set_value();
    release.wait();
    finished = true;
  });
  h.RunNow();
  ASSERT_EQ(started.get_future().wait_for(kLong), std::future_status::ready);
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    h.Cancel();
    cancelled = true;
    EXPECT_TRUE(finished.load()) << "Cancel returned before the run ended";
  });
  release.count_down();
  canceller.join();
  EXPECT_TRUE(cancelled.load());
  h.RunNow();  // a cancelled handle does nothing
}

TEST(PeriodicTasks, ATaskMayCancelItselfAndNeverRunsAgain) {
  PeriodicTasks tasks;
  PeriodicTasks::Handle h;
  std::promise<void> ran;
  std::atomic<int> runs{0};
  h = tasks.OnDemand([&] {
    ++runs;
    h.Cancel();  // from inside the run: returns at once
    ran.set_value();
  });
  h.RunNow();
  ASSERT_EQ(ran.get_future().wait_for(kLong), std::future_status::ready);
  h.RunNow();  // cancelled: does nothing
  tasks.Stop();
  EXPECT_EQ(runs.load(), 1);
}

// With two threads, a task that waits for another one does not hold it back.
TEST(PeriodicTasks, TasksRunSideBySideOnTheThreadsGiven) {
  PeriodicTasks tasks("side-by-side", 2);
  std::promise<void> otherRan;
  auto otherDone = otherRan.get_future().share();
  std::promise<bool> waited;
  auto slow = tasks.OnDemand([&] { waited.set_value(otherDone.wait_for(kLong) == std::future_status::ready); });
  auto other = tasks.OnDemand([&] { otherRan.set_value(); });
  slow.RunNow();
  other.RunNow();
  EXPECT_TRUE(waited.get_future().get());
}

TEST(PeriodicTasks, ATaskThatRaisesIsLoggedAndRunsAgain) {
  PeriodicTasks tasks;
  std::latch twice(2);
  std::atomic<int> runs{0};
  auto h = tasks.Every(1ms, [&] {
    if (++runs <= 2) twice.count_down();
    throw std::runtime_error("janitor pass failed");
  });
  twice.wait();
  EXPECT_GE(runs.load(), 2);
}

TEST(PeriodicTasks, StopEndsEveryTaskAndHandlesMayOutliveTheService) {
  PeriodicTasks::Handle kept;
  {
    PeriodicTasks tasks;
    kept = tasks.Every(1h, [] {});
    tasks.Stop();
    tasks.Stop();  // idempotent
    EXPECT_THROW((void)tasks.OnDemand([] {}), std::logic_error);
  }
  kept.RunNow();  // the service is gone: nothing happens
  kept.Cancel();
  EXPECT_FALSE(kept);
}

TEST(PeriodicTasks, AnIntervalMustBePositive) {
  PeriodicTasks tasks;
  EXPECT_THROW((void)tasks.Every(0ms, [] {}), std::logic_error);
}

}  // namespace
