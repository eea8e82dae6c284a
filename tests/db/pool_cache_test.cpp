// The pool cache on its own: one opening per id however many ask at once, Close racing an
// opening, failures shared with the waiters and never cached, and every pool closed with it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/mysql/pool.hpp"
#include "server/db/db_pool_cache.hpp"

namespace {

using server::db::DbInstance;
using server::db::DbPoolCache;

// An instance over a pool that never connects (Create does not), enough to tell instances apart
// and to see whether they were closed.
std::shared_ptr<DbInstance> Fake(std::uint64_t id) {
  base::mysql::Options o;
  o.port = 1;
  o.connectTimeout = std::chrono::seconds(1);
  return std::make_shared<DbInstance>(id, "mysql", base::mysql::Pool::Create(o));
}

bool Closed(DbInstance& d) {
  try {
    d.Pool().Ping();
  } catch (const base::mysql::Error& e) {
    return std::string(e.what()) == "sql: database is closed";
  }
  return false;
}

TEST(DbPoolCache, ConcurrentFirstRequestsOpenOnePool) {
  DbPoolCache cache;
  std::atomic<int> opened{0};
  std::vector<std::shared_ptr<DbInstance>> got(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      got[i] = cache.GetOrOpen(7, [&] {
        ++opened;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return Fake(7);
      });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(cache.Find(7), got[0]);
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(DbPoolCache, AFailedOpeningReachesEveryWaiterAndIsNotCached) {
  DbPoolCache cache;
  std::atomic<int> opened{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      try {
        cache.GetOrOpen(3, [&]() -> std::shared_ptr<DbInstance> {
          ++opened;
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          throw std::runtime_error("unreachable");
        });
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()) == "unreachable") ++failed;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(failed.load(), 8);
  EXPECT_EQ(cache.Size(), 0u);
  // The next request tries again.
  EXPECT_NE(cache.GetOrOpen(3, [] { return Fake(3); }), nullptr);
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(DbPoolCache, CloseWhileOpeningKeepsTheStalePoolOutOfTheCache) {
  DbPoolCache cache;
  std::atomic<bool> inside{false};
  std::shared_ptr<DbInstance> stale;
  std::thread opener([&] {
    stale = cache.GetOrOpen(5, [&] {
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return Fake(5);  // opened from the record as it was before the edit
    });
  });
  while (!inside) std::this_thread::yield();
  cache.Close(5);  // the edit
  opener.join();
  ASSERT_NE(stale, nullptr) << "the request that opened it still gets an answer";
  EXPECT_EQ(cache.Find(5), nullptr);
  auto fresh = cache.GetOrOpen(5, [] { return Fake(5); });
  EXPECT_NE(fresh, stale);
  EXPECT_EQ(cache.Find(5), fresh);
}

TEST(DbPoolCache, CloseAndDestructionCloseThePools) {
  std::shared_ptr<DbInstance> a, b;
  {
    DbPoolCache cache;
    a = cache.GetOrOpen(1, [] { return Fake(1); });
    b = cache.GetOrOpen(2, [] { return Fake(2); });
    cache.Close(1);
    EXPECT_TRUE(Closed(*a));
    EXPECT_FALSE(Closed(*b));
    cache.Close(99);  // nothing cached: nothing happens
  }
  EXPECT_TRUE(Closed(*b));
}

TEST(DbPoolCache, ManagedPoolsHaveTheirFixedLimits) {
  DbPoolCache cache;
  auto o = cache.OptionsFor("db.example", 3307, "u", "p", "s");
  EXPECT_EQ(o.maxOpen, 2);
  EXPECT_EQ(o.maxIdle, 1);
  EXPECT_EQ(o.maxLifetime, std::chrono::seconds(100));
  EXPECT_GT(o.connectTimeout.count(), 0);
  EXPECT_GT(o.readTimeout.count(), 0);
  EXPECT_GT(o.waitTimeout.count(), 0);
  EXPECT_EQ(o.host, "db.example");
  EXPECT_EQ(o.port, 3307u);
  EXPECT_EQ(o.database, "s");
}

}  // namespace
