#pragma once
// An in-process map from text keys to values whose entries expire a fixed time after they were
// stored or, with refresh on access, after they were last read. A janitor thread removes expired
// entries at a fixed interval and hands each one to the eviction callback, so the owner can
// release what the value holds.
//
// `TimedCache<V>` is a handle: copies share one state. The janitor stops when the last handle
// goes away or on StopJanitor(). V defaults to std::any (values of any kind); a typed cache
// (TimedCache<std::shared_ptr<Cli>>) saves the casts.
//
// Failures (Add of a live key, Increment, Save/Load) are raised as CacheError.
#include <algorithm>
#include <any>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/utils/sprintf.hpp"

namespace base::cache {

class CacheError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Nanoseconds since the Unix epoch.
inline std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <class V>
struct Item {
  V Value;
  std::int64_t Expiration = 0;             // ns, measured from AccessTime; 0 = never
  std::atomic<std::int64_t> UseCount{0};   // reads, expired ones included
  std::atomic<std::int64_t> AccessTime{0}; // ns since the epoch

  Item(V v, std::int64_t expiration, std::int64_t accessTime, std::int64_t useCount = 0)
      : Value(std::move(v)), Expiration(expiration), UseCount(useCount), AccessTime(accessTime) {}

  // Alive at the very instant AccessTime + Expiration; a sum past the int64 range is far future.
  bool Expired(std::int64_t now) const {
    if (Expiration <= 0) return false;
    std::int64_t deadline;
    if (__builtin_add_overflow(AccessTime.load(std::memory_order_relaxed), Expiration, &deadline)) return false;
    return deadline < now;
  }
};

namespace detail {

// ---- Increment: the value keeps its numeric type; integers wrap at their width. ----

template <class T>
T WrappingAdd(T v, std::int64_t n) {
  if constexpr (std::is_floating_point_v<T>) {
    return v + static_cast<T>(n);
  } else {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(v) + static_cast<U>(static_cast<T>(n))));
  }
}

template <class T>
inline constexpr bool kIncrementable = std::is_arithmetic_v<T> && !std::is_same_v<T, bool> &&
                                       !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
                                       !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                                       !std::is_same_v<T, char32_t> && !std::is_same_v<T, long double>;

template <class... T>
bool IncrementAnyOf(std::any& a, std::int64_t n) {
  return ((a.type() == typeid(T) ? (*std::any_cast<T>(&a) = WrappingAdd(*std::any_cast<T>(&a), n), true) : false) ||
          ...);
}

template <class V>
bool IncrementValue(V& v, std::int64_t n) {
  if constexpr (std::is_same_v<V, std::any>) {
    return IncrementAnyOf<signed char, short, int, long, long long, unsigned char, unsigned short, unsigned int,
                          unsigned long, unsigned long long, float, double>(v, n);
  } else if constexpr (kIncrementable<V>) {
    v = WrappingAdd(v, n);
    return true;
  } else {
    return false;
  }
}

// ---- Save/Load byte format ----
//
//   "QTC1"  u64 count  then per entry:
//     u32 key length, key bytes, i64 Expiration, i64 AccessTime, i64 UseCount,
//     u8 value tag, u32 value length, value bytes
// All integers little-endian. Value tags and their bytes:
//   1 bool (1 byte)  2 signed char  3 short  4 int  5 long  6 long long (two's complement, own width)
//   7 unsigned char  8 unsigned short  9 unsigned int  10 unsigned long  11 unsigned long long
//   12 float  13 double (IEEE bits)  14 std::string (the bytes)
//   15 std::vector<std::string> (u32 count, then u32 length + bytes each)
// Values of any other type are skipped by Save.

struct EncodedValue {
  std::uint8_t tag = 0;
  std::string bytes;
};

template <class T> inline constexpr std::uint8_t kTag = 0;
template <> inline constexpr std::uint8_t kTag<bool> = 1;
template <> inline constexpr std::uint8_t kTag<signed char> = 2;
template <> inline constexpr std::uint8_t kTag<short> = 3;
template <> inline constexpr std::uint8_t kTag<int> = 4;
template <> inline constexpr std::uint8_t kTag<long> = 5;
template <> inline constexpr std::uint8_t kTag<long long> = 6;
template <> inline constexpr std::uint8_t kTag<unsigned char> = 7;
template <> inline constexpr std::uint8_t kTag<unsigned short> = 8;
template <> inline constexpr std::uint8_t kTag<unsigned int> = 9;
template <> inline constexpr std::uint8_t kTag<unsigned long> = 10;
template <> inline constexpr std::uint8_t kTag<unsigned long long> = 11;
template <> inline constexpr std::uint8_t kTag<float> = 12;
template <> inline constexpr std::uint8_t kTag<double> = 13;
template <> inline constexpr std::uint8_t kTag<std::string> = 14;
template <> inline constexpr std::uint8_t kTag<std::vector<std::string>> = 15;

void EncodeBits(std::uint64_t bits, std::size_t width, std::string& out);
bool DecodeBits(const std::string& in, std::size_t width, std::uint64_t& bits);
void EncodeStrings(const std::vector<std::string>& v, std::string& out);
bool DecodeStrings(const std::string& in, std::vector<std::string>& out);

template <class T>
bool EncodeTyped(const T& v, EncodedValue& out) {
  if constexpr (kTag<T> == 0) {
    return false;
  } else {
    out.tag = kTag<T>;
    out.bytes.clear();
    if constexpr (std::is_same_v<T, std::string>) {
      out.bytes = v;
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      EncodeStrings(v, out.bytes);
    } else if constexpr (std::is_same_v<T, float>) {
      EncodeBits(std::bit_cast<std::uint32_t>(v), 4, out.bytes);
    } else if constexpr (std::is_same_v<T, double>) {
      EncodeBits(std::bit_cast<std::uint64_t>(v), 8, out.bytes);
    } else {
      EncodeBits(static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<std::conditional_t<
                                                std::is_same_v<T, bool>, unsigned char, T>>>(v)),
                 sizeof(T), out.bytes);
    }
    return true;
  }
}

// False on a tag of another type or malformed bytes.
template <class T>
bool DecodeTyped(const EncodedValue& in, T& out) {
  if constexpr (kTag<T> == 0) {
    return false;
  } else {
    if (in.tag != kTag<T>) return false;
    if constexpr (std::is_same_v<T, std::string>) {
      out = in.bytes;
      return true;
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      return DecodeStrings(in.bytes, out);
    } else {
      std::uint64_t bits = 0;
      if (!DecodeBits(in.bytes, sizeof(T), bits)) return false;
      if constexpr (std::is_same_v<T, float>) {
        out = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
      } else if constexpr (std::is_same_v<T, double>) {
        out = std::bit_cast<double>(bits);
      } else if constexpr (std::is_same_v<T, bool>) {
        if (bits > 1) return false;
        out = bits == 1;
      } else {
        out = static_cast<T>(static_cast<std::make_unsigned_t<T>>(bits));
      }
      return true;
    }
  }
}

bool EncodeAny(const std::any& v, EncodedValue& out);
bool DecodeAny(const EncodedValue& in, std::any& out);

struct SavedEntry {
  std::string key;
  std::int64_t expiration = 0;
  std::int64_t accessTime = 0;
  std::int64_t useCount = 0;
  EncodedValue value;
};

void WriteEntries(std::ostream& w, const std::vector<SavedEntry>& entries);  // throws CacheError
std::vector<SavedEntry> ReadEntries(std::istream& r);                        // throws CacheError
void WriteFile(const std::string& name, const std::vector<SavedEntry>& entries);
std::vector<SavedEntry> ReadFile(const std::string& name);

template <class V>
bool EncodeValue(const V& v, EncodedValue& out) {
  if constexpr (std::is_same_v<V, std::any>) {
    return EncodeAny(v, out);
  } else {
    return EncodeTyped<V>(v, out);
  }
}

template <class V>
bool DecodeValue(const EncodedValue& in, V& out) {
  if constexpr (std::is_same_v<V, std::any>) {
    return DecodeAny(in, out);
  } else {
    return DecodeTyped<V>(in, out);
  }
}

// Stop signal of a janitor, shared by the cache state and the janitor thread: the thread may
// outlive the state when the last handle is dropped on the janitor thread itself.
struct JanitorControl {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};

}  // namespace detail

template <class V = std::any>
class TimedCache {
 public:
  using ItemPtr = std::shared_ptr<Item<V>>;
  using EvictedFunc = std::function<void(const std::string& key, const V& value)>;

  // A default expiration of 0 (or less) means entries stored without a duration never expire.
  // A positive cleanup interval starts the janitor.
  TimedCache(std::chrono::nanoseconds defaultExpiration, std::chrono::nanoseconds cleanupInterval)
      : s_(std::make_shared<State>()) {
    s_->defaultExpiration = defaultExpiration.count() == 0 ? -1 : defaultExpiration.count();
    if (cleanupInterval.count() > 0) StartJanitor(s_, cleanupInterval);
  }

  // Entries never expire and there is no janitor.
  TimedCache() : TimedCache(std::chrono::nanoseconds(0), std::chrono::nanoseconds(0)) {}

  TimedCache& operator=(const TimedCache&) = default;
  TimedCache(const TimedCache&) = default;
  TimedCache(TimedCache&&) noexcept = default;
  TimedCache& operator=(TimedCache&&) noexcept = default;

  // Both return a handle onto the same cache, for chaining right after construction. The
  // callback runs outside the lock, so it may use the cache; it must not hold a handle of its own
  // (that would keep the cache, and its janitor, alive for ever).
  TimedCache OnEvicted(EvictedFunc f) const {
    auto lk = Exclusive();
    s_->onEvicted = std::move(f);
    return *this;
  }
  TimedCache WithUpdateAccessTime(bool update) const {
    auto lk = Exclusive();
    s_->updateAccessTime = update;
    return *this;
  }

  void Put(const std::string& key, V value) const {
    auto lk = Exclusive();
    Store(key, std::move(value), 0, NowNanos());
  }

  // Stores only when no live entry exists (an expired one is replaced).
  // Throws CacheError "Item <key> already exists" otherwise, leaving the entry as it was.
  void Add(const std::string& key, V value, std::chrono::nanoseconds duration) const {
    auto lk = Exclusive();
    const auto now = NowNanos();
    if (ReadLocked(key, now)) throw CacheError(utils::Sprintf("Item %s already exists", key));
    Store(key, std::move(value), duration.count(), now);
  }

  void AddIfAbsent(const std::string& key, V value) const {
    auto lk = Exclusive();
    const auto now = NowNanos();
    if (ReadLocked(key, now)) return;
    Store(key, std::move(value), 0, now);
  }

  // The live value of `key`, or compute(key) stored with the default expiration. The exclusive
  // lock is held while `compute` runs, so concurrent callers for any key wait and a value is
  // computed at most once; `compute` must not use this cache (doing so throws std::logic_error
  // instead of deadlocking). An exception from `compute` stores nothing and propagates.
  template <class F>
  V ComputeIfAbsent(const std::string& key, F&& compute) const {
    auto lk = Exclusive();
    const auto now = NowNanos();
    if (auto* item = ReadLocked(key, now)) return item->Value;
    V value = [&]() -> V {
      ComputingGuard g(s_->computingThread);
      return std::forward<F>(compute)(key);
    }();
    Store(key, value, 0, now);
    return value;
  }

  // The live value, or nothing.
  std::optional<V> Get(const std::string& key) const {
    auto lk = Shared();
    if (auto* item = ReadLocked(key, NowNanos())) return item->Value;
    return std::nullopt;
  }

  // Adds n to a live numeric value in place, keeping its type (integers wrap at their width,
  // floating values get n converted). Throws CacheError "Item <key> not found" or
  // "The value for <key> is not an integer".
  void Increment(const std::string& key, std::int64_t n) const {
    auto lk = Exclusive();
    auto it = s_->items.find(key);
    if (it == s_->items.end() || it->second->Expired(NowNanos()))
      throw CacheError(utils::Sprintf("Item %s not found", key));
    if (!detail::IncrementValue(it->second->Value, n))
      throw CacheError(utils::Sprintf("The value for %s is not an integer", key));
  }

  // Removes the entry; the eviction callback runs after the lock is released.
  void Delete(const std::string& key) const {
    std::optional<std::pair<std::string, ItemPtr>> evicted;
    EvictedFunc cb;
    {
      auto lk = Exclusive();
      auto it = s_->items.find(key);
      if (it == s_->items.end()) return;
      if (s_->onEvicted) {
        evicted.emplace(it->first, it->second);
        cb = s_->onEvicted;
      }
      s_->items.erase(it);
    }
    if (evicted) cb(evicted->first, evicted->second->Value);
  }

  void DeleteExpired() const { s_->DeleteExpired(); }

  // Drops every entry without calling the eviction callback.
  void Clear() const {
    auto lk = Exclusive();
    s_->items.clear();
  }

  // Entries in the map, expired ones not yet removed included.
  std::size_t Count() const {
    auto lk = Shared();
    return s_->items.size();
  }

  // The live entries. The Item records are shared with the cache, not copied: read their Value
  // only while no Increment runs on the same key.
  std::unordered_map<std::string, ItemPtr> Items() const {
    auto lk = Shared();
    const auto now = NowNanos();
    std::unordered_map<std::string, ItemPtr> out;
    for (const auto& [k, v] : s_->items)
      if (!v->Expired(now)) out.emplace(k, v);
    return out;
  }

  // Writes every entry, expired ones included, in the format described in detail:: above.
  // Values of types that format cannot hold are skipped.
  void Save(std::ostream& w) const { detail::WriteEntries(w, Snapshot()); }
  void SaveFile(const std::string& name) const { detail::WriteFile(name, Snapshot()); }

  // Reads entries written by Save and merges them: a loaded entry replaces an absent or expired
  // one, live entries stay. A malformed input throws CacheError and changes nothing.
  void Load(std::istream& r) const { Merge(detail::ReadEntries(r)); }
  void LoadFile(const std::string& name) const { Merge(detail::ReadFile(name)); }

  // Stops the janitor (it never runs again); returns once it has finished its current pass,
  // unless called from the janitor thread itself (an eviction callback).
  void StopJanitor() const { s_->StopJanitor(); }

  // Handles sharing the state, this one included (for tests and diagnostics).
  long HandleCount() const { return s_.use_count(); }

 private:
  struct State {
    std::int64_t defaultExpiration = -1;
    bool updateAccessTime = false;
    std::unordered_map<std::string, ItemPtr> items;
    EvictedFunc onEvicted;
    mutable std::shared_mutex mu;
    std::atomic<std::thread::id> computingThread{};

    std::shared_ptr<detail::JanitorControl> janitor;
    std::thread janitorThread;

    ~State() { StopJanitor(); }

    void StopJanitor() {
      if (!janitor) return;
      {
        std::lock_guard lk(janitor->mu);
        janitor->stop = true;
      }
      janitor->cv.notify_all();
      if (janitorThread.joinable()) {
        if (janitorThread.get_id() == std::this_thread::get_id()) {
          janitorThread.detach();  // the thread sees `stop` when the callback returns
        } else {
          janitorThread.join();
        }
      }
    }

    void DeleteExpired() {
      const auto now = NowNanos();
      std::vector<std::pair<std::string, ItemPtr>> evicted;
      EvictedFunc cb;
      {
        CheckNotComputing(computingThread);
        std::unique_lock lk(mu);
        cb = onEvicted;
        for (auto it = items.begin(); it != items.end();) {
          if (it->second->Expired(now)) {
            if (cb) evicted.emplace_back(it->first, std::move(it->second));
            it = items.erase(it);
          } else {
            ++it;
          }
        }
      }
      // Every removed entry reaches the callback even when one call throws (its value may hold
      // a connection to close); the first failure is raised afterwards.
      std::exception_ptr first;
      for (const auto& [k, item] : evicted) {
        try {
          cb(k, item->Value);
        } catch (...) {
          if (!first) first = std::current_exception();
        }
      }
      if (first) std::rethrow_exception(first);
    }
  };

  static void CheckNotComputing(const std::atomic<std::thread::id>& computing) {
    if (computing.load(std::memory_order_relaxed) == std::this_thread::get_id())
      throw std::logic_error("TimedCache used from inside its own ComputeIfAbsent function");
  }

  struct ComputingGuard {
    std::atomic<std::thread::id>& t;
    explicit ComputingGuard(std::atomic<std::thread::id>& a) : t(a) { t.store(std::this_thread::get_id()); }
    ~ComputingGuard() { t.store(std::thread::id{}); }
  };

  std::unique_lock<std::shared_mutex> Exclusive() const {
    CheckNotComputing(s_->computingThread);
    return std::unique_lock(s_->mu);
  }
  std::shared_lock<std::shared_mutex> Shared() const {
    CheckNotComputing(s_->computingThread);
    return std::shared_lock(s_->mu);
  }

  // Caller holds the lock (shared suffices: only the atomics change). Counts the read, refreshes
  // the access time of a live entry when asked to; an expired entry reads as absent.
  Item<V>* ReadLocked(const std::string& key, std::int64_t now) const {
    auto it = s_->items.find(key);
    if (it == s_->items.end()) return nullptr;
    Item<V>* item = it->second.get();
    const bool expired = item->Expired(now);
    if (!expired && s_->updateAccessTime) item->AccessTime.store(now, std::memory_order_relaxed);
    item->UseCount.fetch_add(1, std::memory_order_relaxed);
    return expired ? nullptr : item;
  }

  // Caller holds the exclusive lock. duration 0 = the default; <= 0 after that = never expires.
  void Store(const std::string& key, V value, std::int64_t duration, std::int64_t now) const {
    if (duration == 0) duration = s_->defaultExpiration;
    s_->items.insert_or_assign(key, std::make_shared<Item<V>>(std::move(value), duration > 0 ? duration : 0, now));
  }

  std::vector<detail::SavedEntry> Snapshot() const {
    auto lk = Shared();
    std::vector<detail::SavedEntry> out;
    out.reserve(s_->items.size());
    for (const auto& [k, item] : s_->items) {
      detail::SavedEntry e;
      if (!detail::EncodeValue(item->Value, e.value)) continue;
      e.key = k;
      e.expiration = item->Expiration;
      e.accessTime = item->AccessTime.load(std::memory_order_relaxed);
      e.useCount = item->UseCount.load(std::memory_order_relaxed);
      out.push_back(std::move(e));
    }
    return out;
  }

  void Merge(const std::vector<detail::SavedEntry>& entries) const {
    std::vector<std::pair<const detail::SavedEntry*, V>> decoded;
    decoded.reserve(entries.size());
    for (const auto& e : entries) {
      V v{};
      if (!detail::DecodeValue(e.value, v))
        throw CacheError(utils::Sprintf("cannot load item %s: value of an unexpected type", e.key));
      decoded.emplace_back(&e, std::move(v));
    }
    auto lk = Exclusive();
    const auto now = NowNanos();
    for (auto& [e, v] : decoded) {
      auto it = s_->items.find(e->key);
      if (it != s_->items.end() && !it->second->Expired(now)) continue;
      s_->items.insert_or_assign(e->key,
                                 std::make_shared<Item<V>>(std::move(v), e->expiration, e->accessTime, e->useCount));
    }
  }

  static void StartJanitor(const std::shared_ptr<State>& s, std::chrono::nanoseconds interval) {
    s->janitor = std::make_shared<detail::JanitorControl>();
    s->janitorThread = std::thread(
        [w = std::weak_ptr<State>(s), ctl = s->janitor, interval] {
          using Clock = std::chrono::steady_clock;
          std::unique_lock lk(ctl->mu);
          auto next = Clock::now() + interval;
          while (!ctl->stop) {
            if (ctl->cv.wait_until(lk, next, [&] { return ctl->stop; })) break;
            lk.unlock();
            {
              // Dropping the last handle may destroy the state right here, on this thread.
              auto state = w.lock();
              if (!state) return;
              try {
                state->DeleteExpired();
              } catch (...) {
                // A throwing eviction callback must not end the process; the next tick retries.
              }
            }
            lk.lock();
            // Like a ticker, drop ticks missed while a slow pass ran.
            next += interval;
            if (const auto now = Clock::now(); next <= now) next = now + interval;
          }
        });
  }

  std::shared_ptr<State> s_;
};

template <class V = std::any>
TimedCache<V> NewTimedCache(std::chrono::nanoseconds defaultExpiration, std::chrono::nanoseconds cleanupInterval) {
  return TimedCache<V>(defaultExpiration, cleanupInterval);
}

}  // namespace base::cache
