#include "base/ctx/session_watch.hpp"

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/ctx/token.hpp"
#include "base/global/global.hpp"

namespace base::ctx {

namespace {

struct Session {
  std::string token;
  std::uint64_t account = 0;
  std::int64_t issuedAt = 0;
  bool valid = false;  // the token parsed when the session was added
  std::function<void()> end;
};

}  // namespace

struct SessionWatch::Impl {
  explicit Impl(PermissionCodeRegistry& r) : registry(r) {}

  PermissionCodeRegistry& registry;
  mutable std::mutex mu;
  std::uint64_t last = 0;
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;
  std::set<std::uint64_t> changed;  // accounts whose sessions are checked at once
  std::atomic<bool> failing{false};  // the last check could not be made (logged once per outage)
  utils::PeriodicTasks::Handle everyone;  // each period: every session
  utils::PeriodicTasks::Handle reported;  // on a report: the sessions of the changed accounts
  std::shared_ptr<void> listening;

  bool Refused(const Session& s) {
    if (!s.valid) return true;
    try {
      const bool refused = registry.Revoked(s.account, s.issuedAt, s.token) || registry.SignedOut(s.account, s.token);
      if (failing.exchange(false)) global::Log().Info("会话检查已恢复");
      return refused;
    } catch (const std::exception& e) {
      if (!failing.exchange(true)) global::Log().Warn(fmt::format("会话检查失败, 稍后重试: {}", e.what()));
      return false;
    }
  }

  // Both checks may run at once (two tasks): a session leaves the map before its `end` runs, so
  // `end` runs once.
  void Check(bool all) {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Session>>> batch;
    {
      std::lock_guard lock(mu);
      for (const auto& [id, s] : sessions)
        if (all || changed.contains(s->account)) batch.emplace_back(id, s);
      if (!all) changed.clear();
    }
    for (auto& [id, s] : batch) {
      if (!Refused(*s)) continue;
      {
        std::lock_guard gone(mu);
        if (sessions.erase(id) == 0) continue;  // its handle went meanwhile, or the other check ended it
      }
      s->end();
    }
  }
};

SessionWatch::SessionWatch(PermissionCodeRegistry& registry, utils::PeriodicTasks& tasks,
                           std::chrono::milliseconds period)
    : impl_(std::make_shared<Impl>(registry)) {
  Impl* impl = impl_.get();
  impl_->everyone = tasks.Every(period, [impl] { impl->Check(true); });
  impl_->reported = tasks.OnDemand([impl] { impl->Check(false); });
  impl_->listening = registry.Listen([impl](std::uint64_t account) {
    {
      std::lock_guard lock(impl->mu);
      if (impl->sessions.empty()) return;
      impl->changed.insert(account);
    }
    impl->reported.RunNow();
  });
}

SessionWatch::~SessionWatch() {
  impl_->listening.reset();  // no listener call once this returns
  impl_->reported.Cancel();  // each waits for its check still running
  impl_->everyone.Cancel();
}

std::shared_ptr<void> SessionWatch::Add(std::string_view token, std::function<void()> end) {
  auto s = std::make_shared<Session>();
  s->token = std::string(token);
  const ParsedToken parsed = ParseToken(token);
  if (parsed) {
    s->account = parsed.Account->Id;
    s->issuedAt = IssuedAt(parsed);
    s->valid = true;
  }
  s->end = std::move(end);
  std::uint64_t id;
  {
    std::lock_guard lock(impl_->mu);
    id = ++impl_->last;
    impl_->changed.insert(s->account);
    impl_->sessions.emplace(id, std::move(s));
  }
  impl_->reported.RunNow();
  return std::shared_ptr<void>(nullptr, [weak = std::weak_ptr<Impl>(impl_), id](void*) {
    if (auto impl = weak.lock()) {
      std::lock_guard lock(impl->mu);
      impl->sessions.erase(id);
    }
  });
}

std::size_t SessionWatch::Count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

}  // namespace base::ctx
