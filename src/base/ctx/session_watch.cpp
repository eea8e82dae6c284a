#include "base/ctx/session_watch.hpp"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
  Impl(PermissionCodeRegistry& r, std::chrono::milliseconds p) : registry(r), period(p) {}

  PermissionCodeRegistry& registry;
  const std::chrono::milliseconds period;
  mutable std::mutex mu;
  std::condition_variable wake;
  std::uint64_t last = 0;
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;
  std::set<std::uint64_t> changed;  // accounts whose sessions are checked at once
  bool stop = false;
  bool failing = false;  // the last check could not be made (logged once per outage)

  bool Refused(const Session& s) {
    if (!s.valid) return true;
    try {
      const bool refused = registry.Revoked(s.account, s.issuedAt, s.token) || registry.SignedOut(s.account, s.token);
      if (failing) global::Log().Info("会话检查已恢复");
      failing = false;
      return refused;
    } catch (const std::exception& e) {
      if (!failing) global::Log().Warnf("会话检查失败, 稍后重试: %s", e.what());
      failing = true;
      return false;
    }
  }

  void Run() {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + period;
    std::unique_lock lock(mu);
    while (!stop) {
      wake.wait_until(lock, next, [&] { return stop || !changed.empty(); });
      if (stop) break;
      const bool all = Clock::now() >= next;
      if (all) next = Clock::now() + period;
      std::vector<std::pair<std::uint64_t, std::shared_ptr<Session>>> batch;
      for (const auto& [id, s] : sessions)
        if (all || changed.contains(s->account)) batch.emplace_back(id, s);
      changed.clear();
      lock.unlock();
      for (auto& [id, s] : batch) {
        if (!Refused(*s)) continue;
        {
          std::lock_guard gone(mu);
          if (sessions.erase(id) == 0) continue;  // its handle went meanwhile
        }
        s->end();
      }
      lock.lock();
    }
  }

  std::thread thread;
  std::shared_ptr<void> listening;
};

SessionWatch::SessionWatch(PermissionCodeRegistry& registry, std::chrono::milliseconds period)
    : impl_(std::make_shared<Impl>(registry, period)) {
  Impl* impl = impl_.get();
  impl_->listening = registry.Listen([impl](std::uint64_t account) {
    {
      std::lock_guard lock(impl->mu);
      if (impl->sessions.empty()) return;
      impl->changed.insert(account);
    }
    impl->wake.notify_one();
  });
  impl_->thread = std::thread([impl] { impl->Run(); });
}

SessionWatch::~SessionWatch() {
  impl_->listening.reset();  // no listener call once this returns
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->wake.notify_one();
  impl_->thread.join();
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
  impl_->wake.notify_one();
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
