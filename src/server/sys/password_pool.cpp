/*
 * Runs password work on a few threads of its own while the caller blocks for the result. TryRun
 * queues a pointer to a Job on its stack, a thread in Work runs it and wakes that caller. The
 * queue, idle count and stop flag share one mutex, which is released while a job runs.
 */
#include "server/sys/password_pool.hpp"

#include <algorithm>
#include <exception>

#include "base/utils/password.hpp"

namespace server::sys {

// Lives on the caller's stack: the caller waits until `done`.
struct PasswordPool::Job {
  explicit Job(const std::function<void()>& w) : work(w) {}
  const std::function<void()>& work;
  std::exception_ptr failure;
  bool done = false;
  std::condition_variable finished;
};

std::size_t PasswordPool::DefaultThreads() {
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may answer 0 when the count is unknown, which becomes 1; 16 cores give 4.
  return std::clamp<std::size_t>(cores, 1, 4);
}

PasswordPool::PasswordPool(Settings settings) : settings_(settings) {
  // With no thread at all, an accepted job would leave its caller waiting forever.
  const std::size_t n = std::max<std::size_t>(settings_.threads, 1);
  idle_ = n;  // counted before the threads start, so work offered at once is not refused
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
}

PasswordPool::~PasswordPool() {
  {
    // Set under the mutex, or a thread that has just found nothing to do could miss the wake-up
    // and never be joined.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

bool PasswordPool::TryRun(const std::function<void()>& work) {
  Job job{work};
  // One lock spans the check and the push, so two callers cannot both take the last place. With
  // every thread busy and a limit of 16, the 17th waiting job is refused.
  std::unique_lock lock(mu_);
  // Idle threads take queued work at once; only the rest waits, up to the limit.
  if (stopping_ || queue_.size() >= idle_ + settings_.queueLimit) return false;
  queue_.push_back(&job);
  wake_.notify_one();
  job.finished.wait(lock, [&job] { return job.done; });
  lock.unlock();
  if (job.failure) std::rethrow_exception(job.failure);
  return true;
}

void PasswordPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping
    Job* job = queue_.front();
    queue_.pop_front();
    --idle_;
    lock.unlock();
    try {
      job->work();
    } catch (...) {
      // An exception leaving a thread's function would end the process, so it travels to the
      // caller in the job.
      job->failure = std::current_exception();
    }
    lock.lock();
    ++idle_;
    // Marked and notified under the lock: the Job lives on the caller's stack and may be gone as
    // soon as the caller can see `done`.
    job->done = true;
    job->finished.notify_one();
  }
}

std::size_t PasswordPool::Queued() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::optional<bool> PasswordPool::Verify(std::string_view stored, std::string_view plain) {
  bool match = false;
  // An empty answer means the check never ran, which callers must keep apart from false, a wrong
  // password.
  if (!TryRun([&] { match = base::utils::VerifyPassword(stored, plain); })) return std::nullopt;
  return match;
}

bool PasswordPool::VerifyDummy(std::string_view plain) {
  return TryRun([&] { base::utils::VerifyPasswordDummy(plain); });
}

std::optional<std::string> PasswordPool::Hash(std::string_view plain) {
  std::string hashed;
  if (!TryRun([&] { hashed = base::utils::HashPassword(plain); })) return std::nullopt;
  return hashed;
}

}  // namespace server::sys
