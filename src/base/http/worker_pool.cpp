#include "base/http/internal.hpp"

namespace base::http::detail {

namespace {

class FunctionTask final : public Task {
 public:
  explicit FunctionTask(std::function<void()> f) : f_(std::move(f)) {}
  void Run(std::unique_ptr<Task>) noexcept override { f_(); }

 private:
  std::function<void()> f_;
};

}  // namespace

WorkerPool::WorkerPool(int threads) : threads_(threads > 0 ? threads : 1) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Start() {
  std::lock_guard lock(mu_);
  if (!workers_.empty()) return;
  stop_ = false;
  workers_.reserve(static_cast<std::size_t>(threads_));
  for (int i = 0; i < threads_; ++i) workers_.emplace_back([this] { loop(); });
}

void WorkerPool::Submit(std::unique_ptr<Task> t) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    queue_.push_back(std::move(t));
    wake = idle_ > 0;
  }
  if (wake) cv_.notify_one();
}

void WorkerPool::Submit(std::function<void()> f) { Submit(std::make_unique<FunctionTask>(std::move(f))); }

void WorkerPool::Stop() {
  std::vector<std::thread> workers;
  std::deque<std::unique_ptr<Task>> dropped;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    workers.swap(workers_);
    dropped.swap(queue_);
  }
  cv_.notify_all();
  dropped.clear();  // outside the lock: a task's destructor may submit
  for (auto& t : workers)
    if (t.joinable()) t.join();
}

void WorkerPool::loop() {
  std::unique_lock lock(mu_);
  while (true) {
    while (queue_.empty() && !stop_) {
      ++idle_;
      cv_.wait(lock);
      --idle_;
    }
    if (stop_) return;
    std::unique_ptr<Task> t = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    Task* raw = t.get();
    raw->Run(std::move(t));
    lock.lock();
  }
}

void SerialQueue::Post(std::function<void()> f) {
  pending_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(f));
    if (running_) return;
    running_ = true;
  }
  pool_.Submit([self = shared_from_this()] { self->drain(); });
}

void SerialQueue::drain() {
  while (true) {
    std::function<void()> f;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        running_ = false;
        return;
      }
      f = std::move(queue_.front());
      queue_.pop_front();
    }
    f();
    pending_.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace base::http::detail
