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

// SHOW, as a node out of the primary component refuses other statements. A server built with
// wsrep but not in a cluster (Debian's, by default) has the status rows too, wsrep_ready OFF:
// only wsrep_on tells a Galera node.
constexpr std::string_view kWsrepOnSql = "SHOW GLOBAL VARIABLES WHERE Variable_name = 'wsrep_on'";
constexpr std::string_view kNodeStatusSql =
    "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_ready', 'wsrep_local_state_comment')";

}  // namespace

std::string NodeNotReadyReason(const NodeStatus& status, std::string* detail) {
  const std::string* on = nullptr;
  const std::string* ready = nullptr;
  const std::string* state = nullptr;
  for (const auto& [name, value] : status) {
    if (name == "wsrep_on") on = &value;
    if (name == "wsrep_ready") ready = &value;
    if (name == "wsrep_local_state_comment") state = &value;
  }
  if (!on || *on != "ON") return {};  // not a Galera node
  if (!ready) {
    if (detail) *detail = "wsrep_ready missing";
    return "database node not ready";
  }
  if (detail)
    *detail = fmt::format("wsrep_ready={} wsrep_local_state_comment={}", *ready, state ? *state : "(none)");
  if (*ready != "ON") return "database node not ready";
  if (!state || *state != "Synced") return "database node not synced";
  return {};
}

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
    NodeStatus status;
    auto add = [&status](const base::mysql::Result& r) {
      for (const auto& row : r.rows)
        if (row.size() >= 2 && row[0]) status.emplace_back(*row[0], row[1].value_or(""));
    };
    add(db_->Exec(kWsrepOnSql));
    if (!status.empty() && status[0].second == "ON") add(db_->Exec(kNodeStatusSql));
    reason = NodeNotReadyReason(status, &detail);
  } catch (const std::exception& e) {
    reason = "database unreachable";
    detail = e.what();
  }
  lk.lock();
  answered_ = covering;
  reason_ = reason;
  const bool changed = reason != loggedReason_;
  loggedReason_ = reason;
  cv_.notify_all();
  lk.unlock();
  if (!changed) return;
  // The driver's text and the node's state go to the log only, once per change.
  if (reason.empty()) {
    base::global::Log().Info("控制台数据库已恢复响应");
  } else if (!detail.empty() && reason != "database unreachable") {
    base::global::Log().Warn(fmt::format("控制台数据库节点不可用 ({}): {}", reason, detail));
  } else {
    base::global::Log().Warn(fmt::format("控制台数据库无响应: {}", detail));
  }
}

}  // namespace server::initialize
