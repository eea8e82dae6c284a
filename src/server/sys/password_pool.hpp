#pragma once
// The threads that derive password keys. One PBKDF2 verification at the current work factor costs
// about 170 ms of one core; run on the request workers, a crowd of sign-in attempts took every
// core and slowed every other request a hundredfold. Sign-in and password changes hand that work
// to this pool and wait for it, so at most `threads` cores are ever spent on it; past the queue's
// limit the work is refused at once instead of piling up.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace server::sys {

class PasswordPool {
 public:
  struct Settings {
    std::size_t threads = DefaultThreads();  // at least 1
    std::size_t queueLimit = 16;             // work waiting while every thread is busy
  };
  // min(4, cores), at least 1.
  static std::size_t DefaultThreads();

  explicit PasswordPool(Settings settings);
  // Joins the threads. No caller may still be in TryRun: the routes that use the pool stop
  // serving first.
  ~PasswordPool();
  PasswordPool(const PasswordPool&) = delete;
  PasswordPool& operator=(const PasswordPool&) = delete;

  // Runs `work` on a pool thread and waits for it; what it raises is raised here. Answers false
  // at once, without running it, when every thread is busy and the queue is full.
  bool TryRun(const std::function<void()>& work);

  // The password functions of base/utils run on the pool; nothing when it is full.
  std::optional<bool> Verify(std::string_view stored, std::string_view plain);
  // The work of a verification for a user name that no account has; false when it is full.
  bool VerifyDummy(std::string_view plain);
  std::optional<std::string> Hash(std::string_view plain);

  // Work waiting for a thread now (for monitoring).
  std::size_t Queued();

 private:
  struct Job;
  void Work();

  const Settings settings_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job*> queue_;
  std::size_t idle_ = 0;  // threads not running a job
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace server::sys
