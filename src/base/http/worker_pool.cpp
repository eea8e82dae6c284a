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

namespace {

constexpr auto kSpin = std::chrono::microseconds(50);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Whether this worker's last idle stretch was short enough for a spin to have caught the next task.
// A spin that runs out empty turns spinning off (the gaps are longer than a spin), and a sleep that
// ends within a spin's length turns it back on, so a lightly loaded or oversubscribed machine pays
// for at most one empty spin per change of pace. A worker thread serves exactly one pool.
thread_local bool spinPays = true;

}  // namespace

// Spinning pays only with cores to spare: none on a two- or three-core machine, and one spinner is
// enough to catch the next task (hand-offs go to the last idle worker, the one that spins).
WorkerPool::WorkerPool(int threads)
    : threads_(threads > 0 ? threads : 1),
      maxSpinners_(std::thread::hardware_concurrency() >= 4 ? 1 : 0) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Start() {
  std::lock_guard lock(mu_);
  if (!workers_.empty()) return;
  stop_ = false;
  for (int i = 0; i < threads_; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    Worker* w = workers_.back().get();
    w->thread = std::thread([this, w] { loop(*w); });
  }
}

void WorkerPool::Submit(std::unique_ptr<Task> t) {
  Worker* w = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    if (idle_.empty()) {
      queue_.push_back(std::move(t));
      return;
    }
    w = idle_.back();
    idle_.pop_back();
    w->task = std::move(t);
    w->state.store(Worker::kHanded, std::memory_order_release);
  }
  w->state.notify_one();
}

void WorkerPool::Submit(std::function<void()> f) { Submit(std::make_unique<FunctionTask>(std::move(f))); }

std::size_t WorkerPool::QueueLength() {
  std::lock_guard lk(mu_);
  return queue_.size();
}

void WorkerPool::Stop() {
  std::vector<std::unique_ptr<Worker>> workers;
  std::deque<std::unique_ptr<Task>> dropped;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    workers.swap(workers_);
    dropped.swap(queue_);
    for (Worker* w : idle_) {
      w->state.store(Worker::kStop, std::memory_order_release);
      w->state.notify_one();
    }
    idle_.clear();
  }
  dropped.clear();  // outside the lock: a task's destructor may submit
  for (auto& w : workers)
    if (w->thread.joinable()) w->thread.join();
}

void WorkerPool::loop(Worker& w) {
  while (true) {
    std::unique_ptr<Task> t;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      if (!queue_.empty()) {
        t = std::move(queue_.front());
        queue_.pop_front();
      } else {
        idle_.push_back(&w);
      }
    }
    if (!t) {
      bool spun = false;
      if (spinPays && maxSpinners_ > 0) {
        if (spinners_.fetch_add(1, std::memory_order_relaxed) < maxSpinners_) {
          spun = true;
          auto until = std::chrono::steady_clock::now() + kSpin;
          for (int i = 1; w.state.load(std::memory_order_acquire) == Worker::kIdle; ++i) {
            CpuRelax();
            if ((i & 63) == 0 && std::chrono::steady_clock::now() >= until) {
              spinPays = false;
              break;
            }
          }
        }
        spinners_.fetch_sub(1, std::memory_order_relaxed);
      }
      if (!spun && maxSpinners_ > 0) {
        auto slept = std::chrono::steady_clock::now();
        w.state.wait(Worker::kIdle, std::memory_order_acquire);
        if (std::chrono::steady_clock::now() - slept < kSpin) spinPays = true;
      } else {
        w.state.wait(Worker::kIdle, std::memory_order_acquire);
      }
      if (w.state.load(std::memory_order_acquire) == Worker::kStop) return;
      t = std::move(w.task);
      w.state.store(Worker::kIdle, std::memory_order_relaxed);
    }
    Task* raw = t.get();
    raw->Run(std::move(t));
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
