#include "server/initialize/ready_probe.hpp"

#include <exception>

#include <fmt/format.h>

#include "base/global/global.hpp"
#include "base/mysql/pool.hpp"

namespace server::initialize {

namespace {

// Twice the probe's wait: a server that hangs is reported as such ("timed out"), and the thread is
// free again soon after.
base::mysql::Options ProbeOptions(base::mysql::Options o, std::chrono::milliseconds timeout) {
  o.connectTimeout = o.readTimeout = o.writeTimeout = o.waitTimeout = 2 * timeout;
  o.maxOpen = 1;
  o.maxIdle = 1;
  return o;
}

}  // namespace

ReadyProbe::ReadyProbe(const base::mysql::Options& console, base::utils::PeriodicTasks& tasks,
                       std::chrono::milliseconds timeout)
    : db_(base::mysql::Pool::Create(ProbeOptions(console, timeout))),
      timeout_(timeout),
      ping_(tasks.OnDemand([this] { Ping(); })) {}

ReadyProbe::~ReadyProbe() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  ping_.Cancel();  // waits for a ping still running
  db_->Close();
}

std::string ReadyProbe::Check() {
  std::unique_lock lk(mu_);
  if (asked_ == answered_) {
    ++asked_;
    ping_.RunNow();  // asked while a ping runs, it runs once more after that one
  }
  const std::uint64_t wanted = asked_;
  if (!cv_.wait_for(lk, timeout_, [&] { return answered_ >= wanted || stop_; }))
    return "database ping timed out";
  if (answered_ < wanted) return "shutting down";
  return reason_;
}

void ReadyProbe::Ping() {
  std::unique_lock lk(mu_);
  if (stop_ || asked_ <= answered_) return;
  const std::uint64_t covering = asked_;
  lk.unlock();
  std::string reason, detail;
  try {
    db_->Ping();
  } catch (const std::exception& e) {
    reason = "database unreachable";
    detail = e.what();
  }
  lk.lock();
  answered_ = covering;
  reason_ = reason;
  const bool ready = reason.empty();
  const bool changed = ready != wasReady_;
  wasReady_ = ready;
  cv_.notify_all();
  lk.unlock();
  if (!changed) return;
  // The driver's text goes to the log only, once per change.
  if (ready) {
    base::global::Log().Info("控制台数据库已恢复响应");
  } else {
    base::global::Log().Warn(fmt::format("控制台数据库无响应: {}", detail));
  }
}

}  // namespace server::initialize
