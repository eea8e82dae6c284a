// The timed cache on a clock the tests move: fixed expiry that reads do not extend, entries that
// never expire, replacement and deletion, and the sweep by later writes.
#include "base/cache/timed_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using base::cache::TimedCache;

namespace {

// A clock that only moves when told to (safe to read from several threads).
class ManualClock {
 public:
  TimedCache<int>::Now Now() {
    return [this] { return TimedCache<int>::Clock::time_point(std::chrono::nanoseconds(ns_.load())); };
  }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::atomic<std::int64_t> ns_{1'000'000'000};
};

struct ExpiryCase {
  const char* name;
  std::chrono::nanoseconds lifetime;
  std::vector<std::chrono::nanoseconds> readsAt;  // since the Put; each read advances the clock there
  std::vector<bool> alive;                        // what each read sees
};

class TimedCacheExpiry : public ::testing::TestWithParam<ExpiryCase> {};

TEST_P(TimedCacheExpiry, ReadsSeeTheEntryUntilItsLifetimeEnds) {
  const auto& c = GetParam();
  ManualClock clock;
  TimedCache<int> cache(c.lifetime, 1h, clock.Now());
  cache.Put("k", 7);
  std::chrono::nanoseconds at{0};
  for (std::size_t i = 0; i < c.readsAt.size(); ++i) {
    clock.Advance(c.readsAt[i] - at);
    at = c.readsAt[i];
    const auto got = cache.Get("k");
    EXPECT_EQ(got.has_value(), c.alive[i]) << "read " << i << " at " << at.count() << " ns";
    if (got) {
      EXPECT_EQ(*got, 7);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimedCacheExpiry,
    ::testing::Values(
        // Alive at the very instant its lifetime ends, gone just after.
        ExpiryCase{"AliveAtTheDeadlineGoneAfter", 100ms, {0ms, 100ms, 100ms + 1ns}, {true, true, false}},
        // Reading it does not extend it.
        ExpiryCase{"ReadsDoNotExtendIt", 100ms, {60ms, 90ms, 120ms}, {true, true, false}},
        ExpiryCase{"ZeroLifetimeMeansNever", 0ns, {1h, 1000h}, {true, true}},
        ExpiryCase{"NegativeLifetimeMeansNever", -1ns, {1000h}, {true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimedCache, PutReplacesTheValueAndRestartsItsLifetime) {
  ManualClock clock;
  TimedCache<std::string> cache(100ms, 1h, clock.Now());
  cache.Put("k", "old");
  clock.Advance(80ms);
  cache.Put("k", "new");
  clock.Advance(80ms);  // 160 ms after the first Put, 80 after the second
  EXPECT_EQ(cache.Get("k"), "new");
  clock.Advance(21ms);
  EXPECT_EQ(cache.Get("k"), std::nullopt);
}

TEST(TimedCache, DeleteRemovesOnlyThatKey) {
  ManualClock clock;
  TimedCache<int> cache(0ns, 1h, clock.Now());
  cache.Put("a", 1);
  cache.Put("b", 2);
  cache.Delete("a");
  cache.Delete("absent");  // nothing there: nothing happens
  EXPECT_EQ(cache.Get("a"), std::nullopt);
  EXPECT_EQ(cache.Get("b"), 2);
  EXPECT_EQ(cache.Count(), 1u);
}

// Expired entries leave the map on the first write once a sweep interval has passed since the
// last sweep, so memory stays bounded without a thread.
TEST(TimedCache, WritesSweepExpiredEntriesOncePerInterval) {
  ManualClock clock;
  TimedCache<int> cache(10s, 5s, clock.Now());
  cache.Put("a", 1);  // t = 0
  clock.Advance(11s);
  EXPECT_EQ(cache.Count(), 1u) << "expired, not swept yet";
  EXPECT_EQ(cache.Get("a"), std::nullopt) << "but it reads as absent";
  cache.Put("b", 2);  // t = 11: a sweep is due, "a" goes
  EXPECT_EQ(cache.Count(), 1u);
  clock.Advance(1s);
  cache.Put("c", 3);  // t = 12: the last sweep was 1 s ago
  clock.Advance(10s);
  cache.Delete("none");  // t = 22: a sweep; "b" (stored at 11) is past its lifetime, "c" is at its end
  EXPECT_EQ(cache.Count(), 1u);
  EXPECT_EQ(cache.Get("c"), 3);
}

TEST(TimedCache, HoldsSharedValuesAndServesConcurrentReadersAndWriters) {
  TimedCache<std::shared_ptr<const std::string>> cache(1h, 1ms);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      const std::string key = "k" + std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        cache.Put(key, std::make_shared<const std::string>(std::to_string(i)));
        auto got = cache.Get(key);
        if (!got || **got != std::to_string(i)) ++mismatches;
        (void)cache.Get("k" + std::to_string((t + 1) % 4));  // another writer's key
        if (i % 10 == 0) cache.Delete(key);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
