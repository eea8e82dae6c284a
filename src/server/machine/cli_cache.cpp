#include "server/machine/cli_cache.hpp"

#include <algorithm>

#include <string>
#include <vector>

#include "base/global/global.hpp"
#include "base/ssh/ssh_error.hpp"

namespace server::devops::infrastructure::machine {

CliCache::CliCache(std::shared_ptr<const SshContext> ctx, CliCacheOptions options, MachineLoader defaultLoader)
    : ctx_(std::move(ctx)), options_(options), defaultLoader_(std::move(defaultLoader)) {
  if (options_.cleanupInterval.count() > 0) janitor_ = std::thread([this] { Janitor(); });
}

CliCache::~CliCache() {
  std::unordered_map<std::uint64_t, Entry> entries;
  {
    std::unique_lock lk(mu_);
    stopping_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return inflight_ == 0; });
    entries.swap(entries_);
  }
  if (janitor_.joinable()) janitor_.join();
  for (auto& [id, e] : entries)
    if (e.cli) Evict(id, e.cli);
}

std::shared_ptr<Cli> CliCache::GetCli(std::uint64_t id) { return GetCli(id, defaultLoader_); }

std::shared_ptr<Cli> CliCache::GetCli(std::uint64_t id, const MachineLoader& loader) {
  std::shared_ptr<Build> build;
  bool builder = false;
  std::unique_lock lk(mu_);
  if (stopping_) throw SshError(SshErrc::Closed, "机器连接缓存已关闭");
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second.cli) {
    it->second.cli->GetUsage()->Touch();
    return it->second.cli;
  }
  ++inflight_;
  struct Leave {
    CliCache* c;
    ~Leave() {
      std::lock_guard g(c->mu_);
      if (--c->inflight_ == 0) c->cv_.notify_all();
    }
  };
  if (it != entries_.end()) {
    build = it->second.build;
  } else {
    build = std::make_shared<Build>();
    entries_[id].build = build;
    builder = true;
  }
  lk.unlock();
  Leave leave{this};

  if (!builder) {
    lk.lock();
    cv_.wait(lk, [&] { return build->done; });
    auto error = build->error;
    auto cli = build->cli;
    lk.unlock();  // before `leave` takes the lock again
    if (error) std::rethrow_exception(error);
    return cli;
  }

  std::shared_ptr<Cli> cli;
  std::exception_ptr error;
  try {
    std::optional<domain::entity::Machine> row;
    if (loader) row = loader(id);
    if (!row) throw SshError(SshErrc::NotFound, "机器不存在");
    cli = std::make_shared<Cli>(std::move(*row), ctx_);
    cli->Connect();
  } catch (...) {
    error = std::current_exception();
    cli.reset();
  }
  lk.lock();
  auto again = entries_.find(id);
  if (again != entries_.end() && again->second.build == build) {
    if (cli) {
      again->second.cli = cli;
      again->second.build.reset();
    } else {
      entries_.erase(again);
    }
  }
  // Otherwise the id was closed during the build: the client is not cached and is closed when
  // its callers drop it.
  build->done = true;
  build->cli = cli;
  build->error = error;
  cv_.notify_all();
  lk.unlock();
  if (error) std::rethrow_exception(error);
  return cli;
}

void CliCache::Close(std::uint64_t id) {
  std::shared_ptr<Cli> cli;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    cli = std::move(it->second.cli);
    entries_.erase(it);  // a build still running finds its entry gone and caches nothing
  }
  if (cli) Evict(id, cli);
}

void CliCache::Evict(std::uint64_t id, const std::shared_ptr<Cli>& cli) {
  base::global::Log().Infof("删除机器连接缓存 id: %s", std::to_string(id));
  cli->Retire();
}

void CliCache::TestConn(const domain::entity::Machine& machine) const { machine::TestConn(machine, *ctx_); }

void CliCache::DeleteExpired() {
  const auto now = Usage::Clock::now();
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Cli>>> evicted;
  {
    std::lock_guard lk(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      const auto& cli = it->second.cli;
      if (cli && cli->GetUsage()->OpenSessions() == 0 && now - cli->GetUsage()->LastUse() > options_.expiration) {
        evicted.emplace_back(it->first, cli);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [id, cli] : evicted) Evict(id, cli);
}

std::size_t CliCache::Count() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& [id, e] : entries_)
    if (e.cli) ++n;
  return n;
}

std::size_t CliCache::OpenSessions() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& [id, e] : entries_)
    if (e.cli) n += static_cast<std::size_t>(std::max(0, e.cli->GetUsage()->OpenSessions()));
  return n;
}

void CliCache::Janitor() {
  std::unique_lock lk(mu_);
  auto next = std::chrono::steady_clock::now() + options_.cleanupInterval;
  while (!stopping_) {
    if (cv_.wait_until(lk, next, [&] { return stopping_; })) break;
    lk.unlock();
    try {
      DeleteExpired();
    } catch (const std::exception& e) {
      base::global::Log().Errorf("清理机器连接缓存失败: %s", e.what());
    }
    lk.lock();
    next = std::chrono::steady_clock::now() + options_.cleanupInterval;
  }
}

}  // namespace server::devops::infrastructure::machine
