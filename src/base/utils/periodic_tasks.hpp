#pragma once
// The process's clocks and janitors on a few shared threads instead of one thread each: cache
// expiry, record rechecks, session checks, the readiness ping.
//
// A task runs every `interval` (counted from the end of its last run, so a slow run never piles
// up calls) and/or when asked (Handle::RunNow). A task never runs twice at once; different tasks
// run side by side on up to `threads` threads, so one slow task (a ping to a hung server) holds one
// thread, not every clock. A task that raises is logged and runs again at its next time.
//
// Its Handle owns the registration: dropping or cancelling it stops the task and waits for a run
// in progress, so the task's captures may go right after. Stop (or the destructor) cancels every
// task and joins the threads; handles may outlive the service (they do nothing then).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace base::utils {

class PeriodicTasks {
 public:
  using Clock = std::chrono::steady_clock;

  class Handle {
   public:
    Handle() = default;
    ~Handle() { Cancel(); }
    Handle(Handle&& o) noexcept;
    Handle& operator=(Handle&& o) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // The task never starts again; returns once a run in progress has finished (at once when
    // called from the task itself). Idempotent.
    void Cancel() noexcept;
    // Runs the task as soon as a thread is free; asked while it runs, it runs once more after.
    void RunNow();
    [[nodiscard]] explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class PeriodicTasks;
    Handle(std::shared_ptr<void> state, std::uint64_t id);
    std::shared_ptr<void> state_;
    std::uint64_t id_ = 0;
  };

  // `name` appears in the log line of a task that raises.
  explicit PeriodicTasks(std::string name = "periodic", std::size_t threads = 1);
  ~PeriodicTasks();  // Stop()
  PeriodicTasks(const PeriodicTasks&) = delete;
  PeriodicTasks& operator=(const PeriodicTasks&) = delete;

  // Runs `task` every `interval` (the first run one interval from now), and when asked.
  // Throws std::logic_error after Stop or for an interval that is not positive.
  [[nodiscard]] Handle Every(std::chrono::nanoseconds interval, std::function<void()> task);
  // Runs `task` only when asked (Handle::RunNow). Throws std::logic_error after Stop.
  [[nodiscard]] Handle OnDemand(std::function<void()> task);
  // Cancels every task, waits for the runs in progress and joins the threads. Idempotent; must
  // not be called from a task.
  void Stop();

 private:
  struct Impl;
  Handle Add(std::chrono::nanoseconds interval, std::function<void()> task);
  std::shared_ptr<Impl> impl_;
};

}  // namespace base::utils
