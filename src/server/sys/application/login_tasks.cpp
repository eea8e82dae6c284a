/*
 * Runs queued closures on a few detached threads that are started on first use. RunLoginTask
 * appends under the pool's mutex and wakes one worker, which takes the oldest task and runs it
 * with the mutex released. WaitLoginTasksIdle sleeps on a second condition, signalled when a
 * worker finishes and nothing is left.
 */
#include "server/sys/application/login_tasks.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "base/global/global.hpp"

namespace server::sys::application {

namespace {

struct Pool {
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<std::function<void()>> queue;
  std::size_t running = 0;

  Pool() {
    for (std::size_t i = 0; i < kLoginTaskThreads; ++i) std::thread([this] { Work(); }).detach();
  }

  void Work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu);
        wake.wait(lock, [this] { return !queue.empty(); });
        task = std::move(queue.front());
        queue.pop_front();
        // Raised under the same lock as the pop, so a waiter never sees an empty queue and running
        // at 0 while a task is in hand.
        ++running;
      }
      try {
        task();
      } catch (const std::exception& e) {
        base::global::Log().Errorf("登录后台任务失败: %s", e.what());
      } catch (...) {
        base::global::Log().Error("登录后台任务失败");
      }
      std::lock_guard lock(mu);
      --running;
      if (queue.empty() && running == 0) idle.notify_all();
    }
  }
};

// Never destroyed: its threads live as long as the process.
Pool& TaskPool() {
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace

bool RunLoginTask(std::function<void()> task) {
  Pool& p = TaskPool();
  {
    std::lock_guard lock(p.mu);
    // Counts waiting tasks only; with both threads busy, 4096 + 2 tasks can be held.
    if (p.queue.size() >= kLoginTaskQueueLimit) {
      base::global::Log().Warn("登录后台任务队列已满，已丢弃本次登录记录");
      return false;
    }
    p.queue.push_back(std::move(task));
  }
  p.wake.notify_one();
  return true;
}

void WaitLoginTasksIdle() {
  Pool& p = TaskPool();
  std::unique_lock lock(p.mu);
  p.idle.wait(lock, [&p] { return p.queue.empty() && p.running == 0; });
}

}  // namespace server::sys::application
