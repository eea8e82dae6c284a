// The client cache: one build per id however many first requests race, failures shared and not
// kept, and closes that keep a client made from old settings out of the cache.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "server/redis/redis_cache.hpp"

namespace {

using server::redis::RedisCache;
using server::redis::RedisInstance;
namespace rds = base::redis;

// A client that is never used connects to nothing (clients connect on their first command).
std::shared_ptr<RedisInstance> NewInstance(std::uint64_t id) {
  return std::make_shared<RedisInstance>(id, std::make_unique<rds::Client>(rds::Endpoint{"127.0.0.1", 1, "", 0},
                                                                            rds::ClientSettings{}));
}

TEST(RedisCache, RacingFirstRequestsBuildOnceAndShare) {
  RedisCache cache({});
  std::atomic<int> builds{0};
  std::promise<void> go;
  // Shared because build may be entered by several threads at once, and because it stays ready
  // after go fires: a wrongly repeated build further down would be counted instead of hanging.
  auto goFuture = go.get_future().share();
  auto build = [&] {
    ++builds;
    goFuture.wait();  // held until every request has arrived
    return NewInstance(5);
  };
  std::vector<std::future<std::shared_ptr<RedisInstance>>> got;
  // The async policy gives each request its own thread at once; a deferred one would not start
  // until its get() below, after go is set, and nothing would race.
  for (int i = 0; i < 16; ++i) got.push_back(std::async(std::launch::async, [&] { return cache.Get(5, build); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  go.set_value();
  std::set<RedisInstance*> distinct;
  // Comparing raw addresses is sound while the cache keeps the client alive, since a freed address
  // could be reused by a second one.
  for (auto& f : got) distinct.insert(f.get().get());
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(cache.Get(5, build).get(), *distinct.begin()) << "later requests get the cached one";
  EXPECT_EQ(builds.load(), 1);
}

TEST(RedisCache, AFailedBuildReachesEveryWaiterAndIsNotKept) {
  RedisCache cache({});
  std::atomic<int> builds{0};
  std::promise<void> go;
  auto goFuture = go.get_future().share();
  auto failing = [&]() -> std::shared_ptr<RedisInstance> {
    ++builds;
    goFuture.wait();
    throw std::runtime_error("down");
  };
  std::vector<std::future<std::shared_ptr<RedisInstance>>> got;
  for (int i = 0; i < 8; ++i) got.push_back(std::async(std::launch::async, [&] { return cache.Get(9, failing); }));
  // The pause matters more here than in the success case: a request arriving after the failure
  // would start a build of its own and raise the count above 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  go.set_value();
  for (auto& f : got) EXPECT_THROW(f.get(), std::runtime_error);
  EXPECT_EQ(builds.load(), 1) << "waiters share the one attempt instead of each trying in turn";
  EXPECT_EQ(cache.Size(), 0u);

  auto inst = cache.Get(9, [] { return NewInstance(9); });
  EXPECT_EQ(inst->Id, 9u) << "the next request tries again";
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(RedisCache, ACloseDuringABuildKeepsThatClientOutOfTheCache) {
  RedisCache cache({});
  // started can be set only once, so slow must run a single time; a second call would throw from
  // set_value.
  std::promise<void> started, release;
  auto releaseFuture = release.get_future().share();
  auto slow = [&] {
    started.set_value();
    releaseFuture.wait();
    return NewInstance(3);  // made from the settings read before the edit
  };
  auto first = std::async(std::launch::async, [&] { return cache.Get(3, slow); });
  // Close has to land while the build is in progress; without this wait it could run before Get
  // had registered anything for id 3.
  started.get_future().wait();
  cache.Close(3);  // the record was edited meanwhile
  release.set_value();
  std::shared_ptr<RedisInstance> old = first.get();
  ASSERT_TRUE(old) << "the request that built it still gets its client";
  EXPECT_EQ(cache.Size(), 0u);

  // get() moved the pointer out of the future, so old is the last reference unless the cache kept
  // one, which expired() would reveal.
  std::weak_ptr<RedisInstance> watch = old;
  old.reset();
  EXPECT_TRUE(watch.expired()) << "nothing else holds it: it closed with its request";

  // The earlier Close affects only the build it overlapped; a new build for the same id is cached
  // normally.
  auto fresh = cache.Get(3, [] { return NewInstance(3); });
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(RedisCache, CloseClosesTheClientAndForgetsTheId) {
  RedisCache cache({});
  // Holding inst keeps the object alive past Close, so the Ping below tests a closed client, not a
  // destroyed one.
  auto inst = cache.Get(4, [] { return NewInstance(4); });
  cache.Close(4);
  EXPECT_EQ(cache.Size(), 0u);
  try {
    inst->Cli().Ping();
    FAIL() << "a closed client must refuse commands";
  } catch (const rds::Error& e) {
    // The exact text tells a refusal due to closing from a failed connection to the endpoint.
    EXPECT_STREQ(e.what(), "redis client closed");
  }
  cache.Close(12345);  // unknown ids are no failure
}

}  // namespace
