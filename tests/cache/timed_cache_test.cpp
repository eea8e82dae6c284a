/*
 * Checks the timed cache, both holding std::any and holding one fixed type: expiry, conditional
 * adds, increments, computing on a miss, eviction callbacks, the janitor, shared handles and
 * saving to a stream or file. Each cache test builds its own caches with NewTimedCache, giving a
 * default lifetime and a cleanup interval; with an interval of 0ns expired entries stay stored
 * until something removes or replaces them. Time is real, so the tests sleep past short lifetimes
 * instead of moving a clock. Callbacks report through captured local variables, which are declared
 * before the cache so that they outlive it.
 */
#include "base/cache/timed_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using base::cache::CacheError;
using base::cache::Item;
using base::cache::NewTimedCache;
using base::cache::TimedCache;

namespace {

// Polls until `cond` holds or `limit` passes.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = 2000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

// Returns the message of a thrown CacheError, or a marker that matches no expected message when
// nothing is thrown. Exceptions of other types pass through and fail the test.
template <class F>
std::string ErrorOf(F f) {
  try {
    f();
  } catch (const CacheError& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

TEST(ItemTest, AliveAtTheDeadlineExpiredAfterIt) {
  // The deadline is 100 + 10 = 110. An item is still alive at exactly 110 and expired from 111 on.
  Item<int> item(1, /*expiration=*/10, /*accessTime=*/100);
  EXPECT_FALSE(item.Expired(109));
  EXPECT_FALSE(item.Expired(110));
  EXPECT_TRUE(item.Expired(111));
  Item<int> never(1, 0, 100);
  EXPECT_FALSE(never.Expired(std::numeric_limits<std::int64_t>::max()));
  // 100 plus the largest int64 does not fit in an int64. The sum must not wrap to a negative
  // deadline, which would make the item expired at once.
  Item<int> huge(1, std::numeric_limits<std::int64_t>::max(), 100);  // deadline past the int64 range
  EXPECT_FALSE(huge.Expired(std::numeric_limits<std::int64_t>::max()));
}

TEST(TimedCacheTest, FixedExpiryIgnoresReads) {
  auto c = NewTimedCache(100ms, 0ns);
  c.Put("k", 1);
  // Reads for 150 ms, past the 100 ms lifetime, with about 20 ms between reads. If reads extended
  // the lifetime, the entry would still be alive at the end.
  const auto until = std::chrono::steady_clock::now() + 150ms;
  bool seenAlive = false;
  while (std::chrono::steady_clock::now() < until) {
    seenAlive |= c.Get("k").has_value();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(seenAlive);
  EXPECT_FALSE(c.Get("k").has_value()) << "reads must not extend a fixed lifetime";
  EXPECT_EQ(c.Count(), 1u) << "an expired entry stays until removed";
  // Items leaves out expired entries while Count includes them, so the two disagree until
  // DeleteExpired runs.
  EXPECT_TRUE(c.Items().empty());
  c.DeleteExpired();
  EXPECT_EQ(c.Count(), 0u);
}

TEST(TimedCacheTest, RefreshOnAccessKeepsAnEntryInUseAlive) {
  auto c = NewTimedCache(100ms, 0ns).WithUpdateAccessTime(true);
  c.Put("k", std::string("v"));
  for (int i = 0; i < 15; ++i) {  // 300 ms, three lifetimes
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(c.Get("k").has_value()) << "read " << i;
  }
  // 130 ms without a read is longer than the 100 ms lifetime, so the entry expires even though
  // earlier reads kept renewing it.
  std::this_thread::sleep_for(130ms);
  EXPECT_FALSE(c.Get("k").has_value());
}

TEST(TimedCacheTest, ZeroDefaultExpirationMeansNever) {
  auto c = NewTimedCache(0ns, 0ns);
  c.Put("k", 1);
  auto items = c.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items["k"]->Expiration, 0);
  // A negative duration given to Add also means never; 0 means the default.
  auto d = NewTimedCache(1h, 0ns);
  d.Add("neg", 1, -1ns);
  d.Add("def", 1, 0ns);
  EXPECT_EQ(d.Items()["neg"]->Expiration, 0);
  // Expiration is kept in nanoseconds, as a duration and not as a point in time.
  EXPECT_EQ(d.Items()["def"]->Expiration, std::chrono::nanoseconds(1h).count());
}

TEST(TimedCacheTest, AddFailsOnLiveEntryAndReplacesExpiredOne) {
  auto c = NewTimedCache(0ns, 0ns);
  c.Add("k", std::string("first"), 1h);
  EXPECT_EQ(ErrorOf([&] { c.Add("k", std::string("second"), 1h); }), "Item k already exists");
  EXPECT_EQ(std::any_cast<std::string>(*c.Get("k")), "first");

  c.Add("e", std::string("old"), 1ms);
  std::this_thread::sleep_for(3ms);
  // The count of 2 shows that the expired entry is still stored, so the next Add has to replace it
  // and not merely fill a free key.
  ASSERT_EQ(c.Count(), 2u);
  c.Add("e", std::string("new"), 1h);
  EXPECT_EQ(std::any_cast<std::string>(*c.Get("e")), "new");

  // Unlike Add, AddIfAbsent leaves a live entry alone without throwing.
  c.AddIfAbsent("k", std::string("ignored"));
  EXPECT_EQ(std::any_cast<std::string>(*c.Get("k")), "first");
}

TEST(TimedCacheTest, ReadsCountEvenWhenExpired) {
  auto c = NewTimedCache(0ns, 0ns);
  c.Add("k", 1, 1ms);
  // Taken while the entry is alive, because Items skips expired ones. The pointer refers to the
  // stored item itself, so later reads show up in its counter.
  auto item = c.Items().at("k");
  c.Get("k");
  std::this_thread::sleep_for(3ms);
  // This read comes after the expiry and is still counted, giving 2.
  c.Get("k");
  EXPECT_EQ(item->UseCount.load(), 2);
}

TEST(TimedCacheTest, IncrementKeepsTheNumericTypeAndWraps) {
  auto c = NewTimedCache(0ns, 0ns);
  c.Put("u8", static_cast<std::uint8_t>(255));
  c.Put("i8", static_cast<std::int8_t>(127));
  c.Put("u64", std::numeric_limits<std::uint64_t>::max());
  c.Put("i", 5);
  c.Put("f", 1.5f);
  c.Put("d", 0.25);
  c.Put("text", std::string("1"));
  c.Put("flag", true);
  // Arithmetic stays in the stored type and wraps: 255 + 1 gives 0 in uint8, 127 + 1 gives -128 in
  // int8, and the uint64 maximum + 2 gives 1. Floating values take the integer step as well, so
  // 1.5f + 2 is 3.5f.
  c.Increment("u8", 1);
  c.Increment("i8", 1);
  c.Increment("u64", 2);
  c.Increment("i", -7);
  c.Increment("f", 2);
  c.Increment("d", 1);
  EXPECT_EQ(std::any_cast<std::uint8_t>(*c.Get("u8")), 0);
  EXPECT_EQ(std::any_cast<std::int8_t>(*c.Get("i8")), -128);
  EXPECT_EQ(std::any_cast<std::uint64_t>(*c.Get("u64")), 1u);
  EXPECT_EQ(std::any_cast<int>(*c.Get("i")), -2);
  EXPECT_EQ(std::any_cast<float>(*c.Get("f")), 3.5f);
  EXPECT_EQ(std::any_cast<double>(*c.Get("d")), 1.25);
  EXPECT_EQ(ErrorOf([&] { c.Increment("text", 1); }), "The value for text is not an integer");
  // A bool is refused like text, although C++ counts it among the integral types.
  EXPECT_EQ(ErrorOf([&] { c.Increment("flag", 1); }), "The value for flag is not an integer");
  EXPECT_EQ(ErrorOf([&] { c.Increment("missing", 1); }), "Item missing not found");
  c.Add("gone", 1, 1ms);
  std::this_thread::sleep_for(3ms);
  // An expired entry is reported as not found, even if it has not been removed yet.
  EXPECT_EQ(ErrorOf([&] { c.Increment("gone", 1); }), "Item gone not found");
}

TEST(TimedCacheTest, TypedCacheIncrement) {
  auto c = NewTimedCache<std::uint8_t>(0ns, 0ns);
  c.Put("k", 255);
  c.Increment("k", 1);
  EXPECT_EQ(*c.Get("k"), 0);
  // 257 becomes 1 as a uint8, so the stored 0 turns into 1.
  c.Increment("k", 257);  // n is converted to the value's type first
  EXPECT_EQ(*c.Get("k"), 1);
  // Increment can also be called on a cache of a type without arithmetic; the refusal comes at run
  // time.
  auto s = NewTimedCache<std::string>(0ns, 0ns);
  s.Put("k", "x");
  EXPECT_EQ(ErrorOf([&] { s.Increment("k", 1); }), "The value for k is not an integer");
}

TEST(TimedCacheTest, ComputeIfAbsent) {
  auto c = NewTimedCache<std::string>(1h, 0ns);
  int calls = 0;
  auto failing = [&](const std::string&) -> std::string {
    ++calls;
    throw std::runtime_error("dial failed");
  };
  EXPECT_THROW(c.ComputeIfAbsent("m", failing), std::runtime_error);
  EXPECT_EQ(c.Count(), 0u) << "a failed computation stores nothing";
  // The second call must compute again, which brings calls to 2: a failure is not remembered for
  // the key.
  EXPECT_THROW(c.ComputeIfAbsent("m", failing), std::runtime_error);
  EXPECT_EQ(calls, 2);

  auto ok = [&](const std::string& key) {
    ++calls;
    return "cli-" + key;
  };
  EXPECT_EQ(c.ComputeIfAbsent("m", ok), "cli-m");
  EXPECT_EQ(c.ComputeIfAbsent("m", ok), "cli-m");
  // Two failing calls and one successful one make 3; the second call with ok found the live entry.
  EXPECT_EQ(calls, 3) << "a live entry is returned without computing";
  // A computed entry gets the default lifetime of the cache.
  EXPECT_EQ(c.Items().at("m")->Expiration, std::chrono::nanoseconds(1h).count());
  // The cache stays usable after a failure (the lock was released).
  c.Put("x", "y");
  EXPECT_EQ(*c.Get("x"), "y");
}

TEST(TimedCacheTest, ComputeIfAbsentRejectsReentrantUseInsteadOfDeadlocking) {
  auto c = NewTimedCache<int>(0ns, 0ns);
  // The function reads the cache that is computing for it. This has to end in a logic_error that
  // leaves ComputeIfAbsent with nothing stored, not in a thread waiting for itself.
  EXPECT_THROW(c.ComputeIfAbsent("a", [&](const std::string&) { return c.Get("b").value_or(0); }),
               std::logic_error);
  EXPECT_EQ(c.Count(), 0u);
  c.Put("b", 2);  // usable again, also from this thread
  EXPECT_EQ(*c.Get("b"), 2);
}

TEST(TimedCacheTest, ComputeIfAbsentComputesOncePerKeyUnderConcurrency) {
  auto c = NewTimedCache<int>(0ns, 0ns);
  std::atomic<int> calls{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 50; ++j)
        EXPECT_EQ(c.ComputeIfAbsent("k", [&](const std::string&) {
          ++calls;
          // The sleep widens the time in which other threads could also find the key missing. Of
          // the 8 * 50 calls only one may compute; the others return its 42.
          std::this_thread::sleep_for(1ms);
          return 42;
        }), 42);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(calls.load(), 1);
}

TEST(TimedCacheTest, CallbacksOnDeleteAndDeleteExpiredOnly) {
  std::vector<std::pair<std::string, int>> seen;
  auto c = NewTimedCache<int>(0ns, 0ns).OnEvicted([&](const std::string& k, const int& v) { seen.emplace_back(k, v); });
  // Deleting a key that is not there runs no callback.
  c.Delete("missing");
  EXPECT_TRUE(seen.empty());
  c.Put("a", 1);
  c.Put("a", 2);  // replacement: no callback
  EXPECT_TRUE(seen.empty());
  c.Delete("a");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::pair<std::string, int>("a", 2)));
  c.Put("b", 3);
  c.Add("c", 4, 1ms);
  std::this_thread::sleep_for(3ms);
  // Only "c" has expired. "b" uses the default of 0ns, which means never, so it stays and is not
  // reported.
  c.DeleteExpired();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (std::pair<std::string, int>("c", 4)));
  // Clear removes "b" without a callback, so seen stays at two entries.
  c.Clear();
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(c.Count(), 0u);
}

TEST(TimedCacheTest, CallbackRunsOutsideTheLockAndMayUseTheCache) {
  auto c = NewTimedCache<int>(0ns, 0ns);
  std::optional<int> inside;
  TimedCache<int>* handle = &c;  // a plain pointer: a captured handle would keep the cache alive
  // The callback writes to and reads from the cache that called it. That works only because Delete
  // has given up the lock by then.
  c.OnEvicted([&inside, handle](const std::string&, const int&) {
    handle->Put("after", 7);
    inside = handle->Get("after");
  });
  c.Put("k", 1);
  c.Delete("k");
  EXPECT_EQ(inside, 7);
}

TEST(TimedCacheTest, EveryExpiredEntryReachesTheCallbackEvenIfOneThrows) {
  std::vector<std::string> seen;
  auto c = NewTimedCache<int>(0ns, 0ns).OnEvicted([&](const std::string& k, const int&) {
    seen.push_back(k);
    throw std::runtime_error("close failed");
  });
  c.Add("a", 1, 1ms);
  c.Add("b", 2, 1ms);
  std::this_thread::sleep_for(3ms);
  // Both entries are removed and both callbacks run before the exception reaches the caller.
  // Stopping at the first throw would leave the other value without its cleanup.
  EXPECT_THROW(c.DeleteExpired(), std::runtime_error);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(c.Count(), 0u);
}

TEST(TimedCacheTest, JanitorEvictsWithCallback) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  // The callback runs on the janitor's thread, so seen is guarded by mu here and in the polling
  // below.
  auto c = NewTimedCache<std::string>(5ms, 5ms).OnEvicted([&](const std::string& k, const std::string& v) {
    std::lock_guard lk(mu);
    seen.emplace_back(k, v);
  });
  c.Put("m1", "client");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return !seen.empty();
  }));
  // Declared after c, so mu is unlocked before c is destroyed. The destruction may wait for the
  // janitor, whose callback takes the same mutex.
  std::lock_guard lk(mu);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>("m1", "client")));
  EXPECT_EQ(c.Count(), 0u);
}

TEST(TimedCacheTest, StopJanitorStopsCleaning) {
  auto c = NewTimedCache<int>(1ms, 2ms);
  // Stopped before the Put, so no sweep can reach the entry.
  c.StopJanitor();
  c.Put("k", 1);
  std::this_thread::sleep_for(20ms);
  // 20 ms is well past the 1 ms lifetime and spans many 2 ms intervals, yet the expired entry is
  // still counted.
  EXPECT_EQ(c.Count(), 1u);
  c.StopJanitor();  // twice is harmless
}

TEST(TimedCacheTest, StateAndJanitorEndWithTheLastHandle) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  {
    auto c = NewTimedCache<int>(1ms, 1ms).OnEvicted([token](const std::string&, const int&) {});
    // Leaves the copy captured by the callback as the only owner. watch then expires exactly when
    // the callback is destroyed, which shows that the state holding it was freed.
    token.reset();
    auto copy = c;
    copy.Put("k", 1);
    // Only c and copy count; the temporary handles of the construction chain are gone.
    EXPECT_EQ(c.HandleCount(), 2);
    EXPECT_EQ(*c.Get("k"), 1) << "copies share one state";
  }
  EXPECT_TRUE(watch.expired()) << "the last handle frees the state (and joins the janitor)";
}

TEST(TimedCacheTest, LastHandleDroppedWhileTheJanitorRunsACallback) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  // Declared outside the block because the callback still reads dropped after the block has ended.
  std::atomic<bool> inCallback{false}, dropped{false};
  {
    auto c = NewTimedCache<int>(1ms, 1ms).OnEvicted([token, &inCallback, &dropped](const std::string&, const int&) {
      // Signals that the janitor is inside the callback, then holds it there until dropped is set.
      // As dropped is set only after the block, destroying c must not wait for the janitor, or
      // neither would ever go on.
      inCallback = true;
      while (!dropped) std::this_thread::sleep_for(1ms);
    });
    token.reset();
    c.Put("k", 1);
    ASSERT_TRUE(Eventually([&] { return inCallback.load(); }));
  }  // the janitor now holds the only reference; the state dies on its thread
  dropped = true;
  // The state is freed on the janitor's thread some time after the callback returns, so the result
  // is polled.
  EXPECT_TRUE(Eventually([&] { return watch.expired(); }));
}

TEST(TimedCacheTest, SaveAndLoadRoundTrip) {
  struct Opaque {
    int x;
  };
  auto c = NewTimedCache(0ns, 0ns);
  c.Put("i", 7);
  c.Put("u8", static_cast<std::uint8_t>(200));
  c.Put("d", 2.5);
  // The explicit length of 13 keeps the zero byte: 4 characters, the zero, then 8 more. Without it
  // the string would end at "text".
  c.Put("s", std::string("text\0with nul", 13));
  c.Put("codes", std::vector<std::string>{"account:add", "role:del"});
  c.Put("b", false);
  c.Put("opaque", Opaque{1});
  c.Add("expired", 1, 1ms);
  c.Get("i");
  std::this_thread::sleep_for(3ms);
  std::stringstream buf;
  c.Save(buf);

  auto d = NewTimedCache(0ns, 0ns);
  d.Put("i", 99);  // live: kept
  d.Add("d", 0.0, 1ms);  // expired: replaced
  // Lets the "d" entry of the target expire before Load, so that the saved value may replace it,
  // while the live "i" wins over the saved one.
  std::this_thread::sleep_for(3ms);
  d.Load(buf);
  EXPECT_EQ(std::any_cast<int>(*d.Get("i")), 99);
  EXPECT_EQ(std::any_cast<double>(*d.Get("d")), 2.5);
  EXPECT_EQ(std::any_cast<std::uint8_t>(*d.Get("u8")), 200);
  EXPECT_EQ(std::any_cast<std::string>(*d.Get("s")), std::string("text\0with nul", 13));
  EXPECT_EQ(std::any_cast<std::vector<std::string>>(*d.Get("codes")),
            (std::vector<std::string>{"account:add", "role:del"}));
  EXPECT_EQ(std::any_cast<bool>(*d.Get("b")), false);
  EXPECT_FALSE(d.Get("opaque").has_value()) << "values that cannot be saved are skipped";
  // The seven are i, u8, d, s, codes, b and expired; opaque was left out when saving.
  EXPECT_EQ(d.Count(), 7u) << "expired entries are saved too";
  EXPECT_FALSE(d.Get("expired").has_value()) << "with their saved times";
  auto items = c.Items();
  // The access time comes from the saved data and is not set anew by Load.
  EXPECT_EQ(d.Items().at("u8")->AccessTime.load(), items.at("u8")->AccessTime.load());
}

TEST(TimedCacheTest, LoadOfMalformedInputChangesNothing) {
  auto c = NewTimedCache<int>(0ns, 0ns);
  c.Put("a", 1);
  c.Put("b", 2);
  std::stringstream buf;
  c.Save(buf);
  const std::string full = buf.str();
  // Three kinds of bad input: nothing at all, a wrong start, and good data with its last byte
  // missing. In the last case one of the two entries is complete, so the count of 0 shows that
  // Load stores nothing until it has read everything.
  for (const std::string& bad : {std::string(), std::string("XXXX"), full.substr(0, full.size() - 1)}) {
    auto d = NewTimedCache<int>(0ns, 0ns);
    std::stringstream in(bad);
    EXPECT_THROW(d.Load(in), CacheError);
    EXPECT_EQ(d.Count(), 0u);
  }
  // A typed cache refuses values of another type.
  auto s = NewTimedCache<std::string>(0ns, 0ns);
  // Here the data is intact and only the value type differs: saved ints, loaded into a cache of
  // strings.
  std::stringstream in(full);
  EXPECT_THROW(s.Load(in), CacheError);
  EXPECT_EQ(s.Count(), 0u);
}

TEST(TimedCacheTest, SaveFileAndLoadFile) {
  // The process id in the name keeps test runs at the same time from sharing a file.
  const auto path = (std::filesystem::temp_directory_path() / ("qtc-" + std::to_string(::getpid()))).string();
  auto c = NewTimedCache<std::string>(0ns, 0ns);
  c.Put("k", "v");
  c.SaveFile(path);
  auto d = NewTimedCache<std::string>(0ns, 0ns);
  d.LoadFile(path);
  std::filesystem::remove(path);
  EXPECT_EQ(*d.Get("k"), "v");
  // The file has been removed, so a missing file is an error and not an empty cache.
  EXPECT_THROW(d.LoadFile(path), CacheError);
  EXPECT_THROW(c.SaveFile("/nonexistent-dir/x"), CacheError);
}

// Many threads use one cache while its janitor runs; run under -fsanitize=thread too.
TEST(TimedCacheTest, ConcurrentUseWithJanitor) {
  std::atomic<long> evictions{0};
  auto c = NewTimedCache(2ms, 1ms).OnEvicted([&](const std::string&, const std::any&) { ++evictions; });
  // The negative duration means never, so neither the 2 ms default lifetime nor the janitor can
  // take this entry away. The value is 0L because it is read back as a long.
  c.Add("counter", 0L, -1ns);
  c.Add("hot", std::string("h"), -1ns);
  constexpr int kThreads = 8, kOps = 3000;
  std::atomic<long> stores{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        // All threads share 16 keys, so the operations below keep colliding on the same entries.
        const std::string key = "k" + std::to_string((i * 7 + t) % 16);
        switch (i % 6) {
          case 0: c.Put(key, i); ++stores; break;
          case 1: c.Get(key); break;
          case 2: c.Delete(key); break;
          case 3:
            // The key may be missing or expired at this moment, which is a normal outcome here.
            try {
              c.Increment(key, 1);
            } catch (const CacheError&) {
            }
            break;
          case 4:
            c.ComputeIfAbsent(key, [&](const std::string&) {
              // Counts only values that were really computed, to match the stores counted after
              // Put.
              ++stores;
              return std::any(i);
            });
            break;
          case 5: c.Items(); c.Count(); break;
        }
        c.Increment("counter", 1);
        ASSERT_TRUE(c.Get("hot").has_value());
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::any_cast<long>(*c.Get("counter")), static_cast<long>(kThreads) * kOps) << "no lost increments";
  // Each of the 8 * 3000 rounds reads "hot" once. The Items and Count calls must not add to the
  // use count, or the total would exceed 24000.
  EXPECT_EQ(c.Items().at("hot")->UseCount.load(), static_cast<long>(kThreads) * kOps) << "no lost read counts";
  // An eviction needs a stored value, but a replaced value gets no callback, so evictions can be
  // fewer than stores and never more. The joins come first, so stores is final here.
  EXPECT_LE(evictions.load(), stores.load());
}
