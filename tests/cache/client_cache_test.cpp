// The keyed single-flight client cache: one build per key however many callers race, its outcome
// shared, a close during a build keeping that client out, the closer outside the lock, idle
// expiry and Stop. Builds are held on latches and released once the callers are known to wait,
// so no case depends on timing.
#include "base/cache/client_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using base::cache::ClientCache;
using base::cache::ClientCacheClosed;

struct Client {
  explicit Client(int k) : key(k) {}
  int key;
};
using Cache = ClientCache<int, Client>;
using Ptr = std::shared_ptr<Client>;

// Spins (no sleep) until `cond` holds: the states waited for are reached by running threads.
template <class F>
void SpinUntil(F cond) {
  while (!cond()) std::this_thread::yield();
}

// Clients handed to the closer.
struct Closed {
  std::mutex mu;
  std::vector<Ptr> clients;
  void Add(const Ptr& p) {
    std::lock_guard lock(mu);
    clients.push_back(p);
  }
  std::size_t Size() {
    std::lock_guard lock(mu);
    return clients.size();
  }
};

struct RaceCase {
  const char* name;
  int callers;
  bool buildFails;
  bool closeDuringBuild;
};

class ClientCacheRace : public ::testing::TestWithParam<RaceCase> {};

// Every case: `callers` threads ask for key 1 at once; the one build is held until the others
// wait for it (and, when asked, until the key was closed meanwhile).
TEST_P(ClientCacheRace, OneBuildItsOutcomeSharedAndCachedOnlyWhenItStillBelongs) {
  const RaceCase c = GetParam();
  Closed closed;
  Cache cache([&](int, const Ptr& p) { closed.Add(p); });
  std::atomic<int> builds{0};
  std::latch release(1);
  auto build = [&]() -> Ptr {
    ++builds;
    release.wait();
    if (c.buildFails) throw std::runtime_error("unreachable");
    return std::make_shared<Client>(1);
  };

  std::vector<std::future<Ptr>> calls;
  for (int i = 0; i < c.callers; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return cache.Get(1, build); }));
  SpinUntil([&] { return cache.Building() == 1 && cache.Waiting() == static_cast<std::size_t>(c.callers - 1); });
  if (c.closeDuringBuild) cache.Close(1);
  release.count_down();

  std::set<Client*> distinct;
  Ptr kept;  // held, so a later client cannot take its address
  int failures = 0;
  for (auto& f : calls) {
    try {
      kept = f.get();
      distinct.insert(kept.get());
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "unreachable");
      ++failures;
    }
  }
  EXPECT_EQ(builds.load(), 1) << "waiters share the one build";
  EXPECT_EQ(cache.Building(), 0u);
  EXPECT_EQ(closed.Size(), 0u) << "nothing cached was closed";
  if (c.buildFails) {
    EXPECT_EQ(failures, c.callers) << "the failure reaches every waiter";
    EXPECT_EQ(cache.Size(), 0u);
  } else {
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(distinct.size(), 1u) << "every caller got the same client";
    const bool cached = !c.closeDuringBuild;
    EXPECT_EQ(cache.Size(), cached ? 1u : 0u);
    EXPECT_EQ(cache.Find(1).get(), cached ? *distinct.begin() : nullptr);
  }
  // Whatever happened, the next call is answered: from the cache, or by a new build.
  auto next = cache.Get(1, [] { return std::make_shared<Client>(1); });
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(cache.Size(), 1u);
  if (!c.buildFails && !c.closeDuringBuild) {
    EXPECT_EQ(next, kept);
  }
  if (c.closeDuringBuild && !c.buildFails) {
    EXPECT_NE(next, kept) << "the stale one never comes back";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientCacheRace,
                         ::testing::Values(RaceCase{"RacingCallersShareOneClient", 8, false, false},
                                           RaceCase{"AFailureReachesEveryWaiterAndIsNotKept", 8, true, false},
                                           RaceCase{"ACloseDuringTheBuildKeepsItsClientOut", 4, false, true},
                                           RaceCase{"ACloseDuringAFailingBuild", 3, true, true},
                                           RaceCase{"ALoneCaller", 1, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientCache, ABuildHoldsOnlyItsOwnKey) {
  Cache cache;
  std::latch release(1);
  auto slow = std::async(std::launch::async, [&] {
    return cache.Get(1, [&] {
      release.wait();
      return std::make_shared<Client>(1);
    });
  });
  SpinUntil([&] { return cache.Building() == 1; });
  auto other = cache.Get(2, [] { return std::make_shared<Client>(2); });  // not behind key 1
  EXPECT_EQ(other->key, 2);
  release.count_down();
  EXPECT_EQ(slow.get()->key, 1);
  EXPECT_EQ(cache.Size(), 2u);
}

TEST(ClientCache, CloseRunsTheCloserOutsideTheLockAndForgetsTheKey) {
  Cache* self = nullptr;
  std::vector<std::pair<int, std::size_t>> seen;  // key, the cache's size as the closer saw it
  Cache cache([&](int key, const Ptr&) { seen.emplace_back(key, self->Size()); });  // would deadlock under the lock
  self = &cache;
  cache.Get(1, [] { return std::make_shared<Client>(1); });
  cache.Get(2, [] { return std::make_shared<Client>(2); });
  cache.Close(1);
  cache.Close(99);  // nothing there: nothing happens
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(1, std::size_t{1}));
  EXPECT_EQ(cache.Find(1), nullptr);
  EXPECT_NE(cache.Find(2), nullptr);
}

TEST(ClientCache, CloseIfClosesOnlyTheIdleOnesAndCachedListsTheRest) {
  Closed closed;
  Cache cache([&](int, const Ptr& p) { closed.Add(p); });
  for (int k = 1; k <= 4; ++k) cache.Get(k, [k] { return std::make_shared<Client>(k); });
  EXPECT_EQ(cache.CloseIf([](int key, const Ptr&) { return key % 2 == 0; }), 2u);
  ASSERT_EQ(closed.Size(), 2u);
  EXPECT_EQ(closed.clients[0]->key % 2, 0);
  EXPECT_EQ(closed.clients[1]->key % 2, 0);
  std::set<int> left;
  for (const auto& [key, client] : cache.Cached()) left.insert(client->key);
  EXPECT_EQ(left, (std::set<int>{1, 3}));
}

TEST(ClientCache, EveryClientReachesTheCloserEvenWhenOneThrows) {
  std::vector<int> seen;
  Cache cache([&](int key, const Ptr&) {
    seen.push_back(key);
    if (key == 1) throw std::runtime_error("close failed");
  });
  for (int k = 1; k <= 3; ++k) cache.Get(k, [k] { return std::make_shared<Client>(k); });
  EXPECT_THROW(cache.CloseIf([](int, const Ptr&) { return true; }), std::runtime_error);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(ClientCache, StopWaitsForARunningBuildClosesEverythingAndRefusesLaterCalls) {
  Closed closed;
  Cache cache([&](int, const Ptr& p) { closed.Add(p); });
  cache.Get(1, [] { return std::make_shared<Client>(1); });
  std::latch release(1);
  auto building = std::async(std::launch::async, [&] {
    return cache.Get(2, [&] {
      release.wait();
      return std::make_shared<Client>(2);
    });
  });
  SpinUntil([&] { return cache.Building() == 1; });
  auto stopping = std::async(std::launch::async, [&] { cache.Stop(); });
  // Stop cannot finish while the build runs: its client is among those it closes.
  release.count_down();
  stopping.get();
  const Ptr built = building.get();
  ASSERT_EQ(closed.Size(), 2u);
  std::set<int> keys{closed.clients[0]->key, closed.clients[1]->key};
  EXPECT_EQ(keys, (std::set<int>{1, 2}));
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_THROW(cache.Get(3, [] { return std::make_shared<Client>(3); }), ClientCacheClosed);
  cache.Stop();  // idempotent
  EXPECT_EQ(closed.Size(), 2u);
}

TEST(ClientCache, ABuildThatReturnsNothingIsAFailure) {
  Cache cache;
  EXPECT_THROW(cache.Get(1, [] { return Ptr(); }), std::logic_error);
  EXPECT_EQ(cache.Size(), 0u);
}

}  // namespace
