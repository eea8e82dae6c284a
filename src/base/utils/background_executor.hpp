#pragma once
// A fixed set of threads running queued tasks in the background: sign-in bookkeeping, captcha
// purges, upload copies. The queue is bounded, so a burst costs bounded memory; Stop runs what
// is queued, then joins the threads.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace base::utils {

class BackgroundExecutor {
 public:
  // `name` appears in the log line of a task that raises.
  BackgroundExecutor(std::string name, std::size_t threads, std::size_t queueLimit);
  ~BackgroundExecutor();  // Stop()
  BackgroundExecutor(const BackgroundExecutor&) = delete;
  BackgroundExecutor& operator=(const BackgroundExecutor&) = delete;

  // Queues the task; false when the queue is full or the executor stopped (the task is dropped).
  // A task that raises is logged and forgotten.
  [[nodiscard]] bool Post(std::function<void()> task);
  // Blocks until every task queued so far has finished.
  void WaitIdle();
  // Refuses new tasks, finishes the queued ones and joins the threads. Idempotent; must not be
  // called from one of its own tasks.
  void Stop();

 private:
  void work();

  const std::string name_;
  const std::size_t queueLimit_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace base::utils
