#pragma once
// Open clients of outside targets (database pools, Redis clients, SSH connections), one per key,
// made on first use and kept until closed.
//
// Single flight: while one caller builds the client of a key (outside the lock, so other keys go
// on), later callers for that key wait and share its outcome. A failed build is raised to every
// caller that waited for it and caches nothing, so the next call tries again. Close(key) during a
// build detaches it: its client still answers the callers that waited for it but is never cached
// (it was made from settings the close says are stale), and goes when they drop it.
//
// The closer runs on every client leaving the cache (Close, CloseIf, Stop), outside the lock.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace base::cache {

// Raised by Get once the cache is stopping.
class ClientCacheClosed : public std::runtime_error {
 public:
  ClientCacheClosed() : std::runtime_error("client cache closed") {}
};

template <class Key, class T>
class ClientCache {
 public:
  using Ptr = std::shared_ptr<T>;
  using Closer = std::function<void(const Key&, const Ptr&)>;

  explicit ClientCache(Closer closer = {}) : closer_(std::move(closer)) {}
  ~ClientCache() { Stop(); }
  ClientCache(const ClientCache&) = delete;
  ClientCache& operator=(const ClientCache&) = delete;

  // The cached client of `key`, else the one `build()` returns (a Ptr; null counts as a failure).
  // Throws what `build` threw (to every caller that waited for it), or ClientCacheClosed.
  template <class Build>
  Ptr Get(const Key& key, Build&& build) {
    std::unique_lock lock(mu_);
    if (stopping_) throw ClientCacheClosed();
    if (auto it = entries_.find(key); it != entries_.end() && it->second.ready) return it->second.ready;
    ++calls_;
    struct Leave {
      ClientCache& c;
      std::unique_lock<std::mutex>& lock;
      ~Leave() {
        if (!lock.owns_lock()) lock.lock();
        if (--c.calls_ == 0) c.changed_.notify_all();
      }
    } leave{*this, lock};

    auto& entry = entries_[key];
    if (entry.flight) {
      auto flight = entry.flight;
      ++waiting_;
      changed_.wait(lock, [&] { return flight->done; });
      --waiting_;
      if (flight->error) std::rethrow_exception(flight->error);
      return flight->value;
    }
    auto flight = std::make_shared<Flight>();
    entry.flight = flight;
    lock.unlock();

    Ptr built;
    std::exception_ptr error;
    try {
      built = std::forward<Build>(build)();
      if (!built) throw std::logic_error("client build returned nothing");
    } catch (...) {
      error = std::current_exception();
      built.reset();
    }

    lock.lock();
    // Still this build's entry? Otherwise a Close came in between: cache nothing.
    if (auto it = entries_.find(key); it != entries_.end() && it->second.flight == flight) {
      if (built) {
        it->second.ready = built;
        it->second.flight.reset();
      } else {
        entries_.erase(it);
      }
    }
    flight->done = true;
    flight->value = built;
    flight->error = error;
    changed_.notify_all();
    if (error) std::rethrow_exception(error);
    return built;
  }

  // The cached client of `key`, or null (a build in flight is not waited for).
  [[nodiscard]] Ptr Find(const Key& key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second.ready;
  }

  // Removes the key's client (closed) and detaches a build in flight for it.
  void Close(const Key& key) {
    std::vector<std::pair<Key, Ptr>> gone;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      if (it == entries_.end()) return;
      if (it->second.ready) gone.emplace_back(it->first, std::move(it->second.ready));
      entries_.erase(it);
    }
    RunCloser(gone);
  }

  // Removes and closes every cached client for which `idle(key, client)` holds; returns how many.
  // `idle` runs under the cache's lock: it must not use the cache.
  template <class Pred>
  std::size_t CloseIf(Pred&& idle) {
    std::vector<std::pair<Key, Ptr>> gone;
    {
      std::lock_guard lock(mu_);
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.ready && idle(it->first, static_cast<const Ptr&>(it->second.ready))) {
          gone.emplace_back(it->first, std::move(it->second.ready));
          it = entries_.erase(it);
        } else {
          ++it;
        }
      }
    }
    RunCloser(gone);
    return gone.size();
  }

  // Refuses new calls, waits for the running ones (builds included) and closes every client.
  // Idempotent; the destructor calls it.
  void Stop() noexcept {
    std::vector<std::pair<Key, Ptr>> gone;
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
      changed_.wait(lock, [&] { return calls_ == 0; });
      for (auto& [key, entry] : entries_)
        if (entry.ready) gone.emplace_back(key, std::move(entry.ready));
      entries_.clear();
    }
    try {
      RunCloser(gone);
    } catch (...) {
      // Shutting down: a client that fails to close is dropped all the same.
    }
  }

  // The cached clients, for gauges (read them outside the cache).
  [[nodiscard]] std::vector<std::pair<Key, Ptr>> Cached() const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<Key, Ptr>> out;
    for (const auto& [key, entry] : entries_)
      if (entry.ready) out.emplace_back(key, entry.ready);
    return out;
  }
  // Cached clients.
  [[nodiscard]] std::size_t Size() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [key, entry] : entries_)
      if (entry.ready) ++n;
    return n;
  }
  // Callers waiting for another caller's build.
  [[nodiscard]] std::size_t Waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  // Keys being built now.
  [[nodiscard]] std::size_t Building() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [key, entry] : entries_)
      if (entry.flight) ++n;
    return n;
  }

 private:
  struct Flight {
    bool done = false;
    Ptr value;
    std::exception_ptr error;
  };
  struct Entry {
    Ptr ready;                        // set once built
    std::shared_ptr<Flight> flight;   // set while building
  };

  // Every client reaches the closer even when one call throws; the first failure is raised after.
  void RunCloser(const std::vector<std::pair<Key, Ptr>>& gone) {
    if (!closer_) return;
    std::exception_ptr first;
    for (const auto& [key, client] : gone) {
      try {
        closer_(key, client);
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
  }

  const Closer closer_;
  mutable std::mutex mu_;
  std::condition_variable changed_;  // builds finishing, calls leaving
  std::map<Key, Entry> entries_;
  std::size_t calls_ = 0;    // Get calls past the cache lookup (building or waiting)
  std::size_t waiting_ = 0;  // of those, the ones waiting
  bool stopping_ = false;
};

}  // namespace base::cache
