#include "server/machine/cli_cache.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "base/global/global.hpp"
#include "base/ssh/ssh_error.hpp"

namespace server::machine {

CliCache::CliCache(std::shared_ptr<const SshContext> ctx, base::utils::PeriodicTasks& tasks, CliCacheOptions options,
                   MachineLoader defaultLoader)
    : ctx_(std::move(ctx)), options_(options), defaultLoader_(std::move(defaultLoader)), clients_(&CliCache::Evict) {
  if (options_.cleanupInterval.count() > 0)
    janitor_ = tasks.Every(options_.cleanupInterval, [this] {
      try {
        DeleteExpired();
      } catch (const std::exception& e) {
        base::global::Log().Error(fmt::format("清理机器连接缓存失败: {}", e.what()));
      }
    });
}

CliCache::~CliCache() {
  janitor_.Cancel();
  clients_.Stop();
}

std::shared_ptr<Cli> CliCache::GetCli(std::uint64_t id) { return GetCli(id, defaultLoader_); }

std::shared_ptr<Cli> CliCache::GetCli(std::uint64_t id, const MachineLoader& loader) {
  std::shared_ptr<Cli> cli;
  try {
    cli = clients_.Get(id, [&] {
      std::optional<Machine> row;
      if (loader) row = loader(id);
      if (!row) throw ssh::SshError(ssh::SshErrc::NotFound, "机器不存在");
      auto built = std::make_shared<Cli>(std::move(*row), ctx_);
      built->Connect();
      return built;
    });
  } catch (const base::cache::ClientCacheClosed&) {
    throw ssh::SshError(ssh::SshErrc::Closed, "机器连接缓存已关闭");
  }
  cli->GetUsage()->Touch();
  return cli;
}

void CliCache::Close(std::uint64_t id) { clients_.Close(id); }

void CliCache::Evict(std::uint64_t id, const std::shared_ptr<Cli>& cli) {
  base::global::Log().Info(fmt::format("删除机器连接缓存 id: {}", id));
  cli->Retire();
}

void CliCache::TestConn(const Machine& machine) const { machine::TestConn(machine, *ctx_); }

void CliCache::DeleteExpired() {
  const auto now = ssh::Usage::Clock::now();
  clients_.CloseIf([&](std::uint64_t, const std::shared_ptr<Cli>& cli) {
    return cli->GetUsage()->OpenSessions() == 0 && now - cli->GetUsage()->LastUse() > options_.expiration;
  });
}

std::size_t CliCache::Count() const { return clients_.Size(); }

std::size_t CliCache::OpenSessions() const {
  std::size_t n = 0;
  for (const auto& [id, cli] : clients_.Cached()) n += static_cast<std::size_t>(std::max(0, cli->GetUsage()->OpenSessions()));
  return n;
}

}  // namespace server::machine
