/*
 * Checks a task queue with a size limit, where Post reports whether a task was accepted, and
 * WaitIdle or Stop must return before the run counter is compared.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>

#include "base/utils/background_executor.hpp"

using base::utils::BackgroundExecutor;
using namespace std::chrono_literals;

TEST(BackgroundExecutor, RunsTasksAndSurvivesOnesThatRaise) {
  BackgroundExecutor ex("test", 2, 100);
  std::atomic<int> ran{0};
  ASSERT_TRUE(ex.Post([] { throw std::runtime_error("boom"); }));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(ex.Post([&] { ++ran; }));
  ex.WaitIdle();
  EXPECT_EQ(ran.load(), 50);
}

TEST(BackgroundExecutor, AFullQueueRefusesAndStopFinishesWhatIsQueued) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> ran{0};
  {
    BackgroundExecutor ex("test", 1, 3);
    std::latch holding(1);
    ASSERT_TRUE(ex.Post([open, &holding] {
      holding.count_down();
      open.wait();
    }));
    // Until the gate task leaves the queue it could take one of the three places, and a Post below
    // would be refused.
    holding.wait();  // the one thread now holds the gate task
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(ex.Post([&] { ++ran; }));
    EXPECT_FALSE(ex.Post([&] { ++ran; })) << "the fourth queued task is over the limit";
    // The gate opens before Stop, which waits for queued tasks and would otherwise hang behind the
    // blocked thread.
    gate.set_value();
    ex.Stop();
    EXPECT_EQ(ran.load(), 3);
    EXPECT_FALSE(ex.Post([&] { ++ran; })) << "a stopped executor takes nothing";
  }  // the destructor after Stop is harmless
  EXPECT_EQ(ran.load(), 3);
}
