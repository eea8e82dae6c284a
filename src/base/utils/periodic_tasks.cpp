/*
 * Worker threads share one task table under a single mutex: each picks the earliest due task, runs
 * it with the mutex released, then sets its next due time. Adding a task, making one due, ending a
 * run and stopping signal one condition variable, on which both idle workers and cancelling
 * callers wait. Handles share ownership of this state, so it outlasts the service object while a
 * handle still refers to it.
 */
#include "base/utils/periodic_tasks.hpp"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/logger/logger.hpp"

namespace base::utils {

namespace {

constexpr auto kNever = PeriodicTasks::Clock::time_point::max();

struct Task {
  std::function<void()> fn;
  std::chrono::nanoseconds interval{0};  // 0: only when asked
  PeriodicTasks::Clock::time_point due = kNever;
  bool running = false;
  bool again = false;  // asked while running
  // Lets Cancel recognise a call made from inside the run, which would otherwise wait for itself.
  std::thread::id runner;
};

}  // namespace

struct PeriodicTasks::Impl {
  explicit Impl(std::string n) : name(std::move(n)) {}

  const std::string name;
  std::mutex mu;
  std::condition_variable changed;  // a task due earlier, a run ended, stop
  std::map<std::uint64_t, std::shared_ptr<Task>> tasks;
  std::uint64_t last = 0;
  bool stopping = false;
  std::vector<std::thread> threads;

  // The task that is due first and not running, or null.
  std::shared_ptr<Task> Next() {
    std::shared_ptr<Task> next;
    for (auto& [id, t] : tasks)
      if (!t->running && t->due != kNever && (!next || t->due < next->due)) next = t;
    return next;
  }

  void Work() {
    std::unique_lock lock(mu);
    while (!stopping) {
      auto t = Next();
      if (!t) {
        // No predicate is needed: after a wake-up, spurious or not, the loop checks stopping and
        // searches again.
        changed.wait(lock);
        continue;
      }
      if (t->due > Clock::now()) {
        changed.wait_until(lock, t->due);
        continue;
      }
      // Marked before the mutex is released, so no other worker picks the same task. t shares
      // ownership, so a Cancel that erases the entry meanwhile leaves fn alive.
      t->running = true;
      t->runner = std::this_thread::get_id();
      t->due = kNever;
      lock.unlock();
      try {
        t->fn();
      } catch (const std::exception& e) {
        logger::Log().Error(fmt::format("{}: periodic task failed: {}", name, e.what()));
      } catch (...) {
        logger::Log().Error(fmt::format("{}: periodic task failed", name));
      }
      lock.lock();
      t->running = false;
      t->runner = {};
      // Requests made during the run collapse into one: three RunNow calls give a single extra
      // run, due at once. Otherwise a 10 s task that starts at 10 s and takes 3 s is due again at
      // 23 s.
      if (t->again) {
        t->again = false;
        t->due = Clock::now();
      } else if (t->interval.count() > 0) {
        t->due = Clock::now() + t->interval;
      }
      changed.notify_all();
    }
  }

  void Cancel(std::uint64_t id) {
    std::unique_lock lock(mu);
    auto it = tasks.find(id);
    if (it == tasks.end()) return;
    auto t = it->second;
    // Erased before the wait, so no worker can start it again; t keeps the flags readable.
    tasks.erase(it);
    // Waits for a run elsewhere; from inside the run itself, returning is enough.
    changed.wait(lock, [&] { return !t->running || t->runner == std::this_thread::get_id(); });
  }

  void RunNow(std::uint64_t id) {
    {
      std::lock_guard lock(mu);
      auto it = tasks.find(id);
      if (it == tasks.end()) return;
      if (it->second->running) {
        it->second->again = true;
        return;
      }
      it->second->due = Clock::now();
    }
    changed.notify_all();
  }
};

PeriodicTasks::Handle::Handle(std::shared_ptr<void> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}

PeriodicTasks::Handle::Handle(Handle&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}

PeriodicTasks::Handle& PeriodicTasks::Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    // Ends the old registration first, which may block until its run finishes.
    Cancel();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

void PeriodicTasks::Handle::Cancel() noexcept {
  if (!state_) return;
  static_cast<Impl*>(state_.get())->Cancel(id_);
  state_.reset();
}

void PeriodicTasks::Handle::RunNow() {
  if (state_) static_cast<Impl*>(state_.get())->RunNow(id_);
}

PeriodicTasks::PeriodicTasks(std::string name, std::size_t threads) : impl_(std::make_shared<Impl>(std::move(name))) {
  if (threads == 0) threads = 1;
  // Workers hold a plain pointer; Stop joins them before the destructor lets go of impl_.
  for (std::size_t i = 0; i < threads; ++i) impl_->threads.emplace_back([impl = impl_.get()] { impl->Work(); });
}

PeriodicTasks::~PeriodicTasks() { Stop(); }

PeriodicTasks::Handle PeriodicTasks::Every(std::chrono::nanoseconds interval, std::function<void()> task) {
  // Zero is how Add and Task mark an on-demand task, so it cannot pass as an interval.
  if (interval.count() <= 0) throw std::logic_error("periodic task without a positive interval");
  return Add(interval, std::move(task));
}

PeriodicTasks::Handle PeriodicTasks::OnDemand(std::function<void()> task) {
  return Add(std::chrono::nanoseconds(0), std::move(task));
}

PeriodicTasks::Handle PeriodicTasks::Add(std::chrono::nanoseconds interval, std::function<void()> fn) {
  auto t = std::make_shared<Task>();
  t->fn = std::move(fn);
  t->interval = interval;
  std::uint64_t id;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) throw std::logic_error(impl_->name + ": periodic tasks stopped");
    if (interval.count() > 0) t->due = Clock::now() + interval;
    id = ++impl_->last;
    impl_->tasks.emplace(id, std::move(t));
  }
  impl_->changed.notify_all();
  return Handle(impl_, id);
}

void PeriodicTasks::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;  // the tasks stay registered: a Cancel meanwhile still waits for its run
  }
  impl_->changed.notify_all();
  // Joined without holding the mutex, which the workers need to leave their loop.
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  std::lock_guard lock(impl_->mu);
  impl_->threads.clear();
}

}  // namespace base::utils
