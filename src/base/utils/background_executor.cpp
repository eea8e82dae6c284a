#include "base/utils/background_executor.hpp"

#include <exception>

#include <fmt/format.h>

#include "base/logger/logger.hpp"

namespace base::utils {

BackgroundExecutor::BackgroundExecutor(std::string name, std::size_t threads, std::size_t queueLimit)
    : name_(std::move(name)), queueLimit_(queueLimit) {
  threads_.reserve(threads);
  // A count of 0 still gets one worker, otherwise accepted tasks would never run.
  for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) threads_.emplace_back([this] { work(); });
}

BackgroundExecutor::~BackgroundExecutor() { Stop(); }

bool BackgroundExecutor::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= queueLimit_) return false;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void BackgroundExecutor::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void BackgroundExecutor::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void BackgroundExecutor::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to run
      task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    try {
      task();
    } catch (const std::exception& e) {
      logger::Log().Error(fmt::format("{}: background task failed: {}", name_, e.what()));
    } catch (...) {
      logger::Log().Error(fmt::format("{}: background task failed", name_));
    }
    std::lock_guard lock(mu_);
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace base::utils
