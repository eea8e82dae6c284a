#pragma once
// The machines' clients, one per machine id, kept while they are used.
//
// An entry leaves the cache when the machine was not used for `expiration` (30 minutes by default;
// a lookup or any activity of one of its sessions counts as use) and no session is open on it,
// checked every `cleanupInterval`; or at once by Close of its id (the machine was edited or
// deleted), which ends its sessions too. Leaving logs "删除机器连接缓存 id: <id>" and closes the
// client.
//
// A client is built (row lookup, dial, login) outside the cache's lock, one build per machine id
// at a time: concurrent requests for the same machine wait for that build and share its
// connection, while requests for other machines go on, so one unreachable machine stalls only
// the requests for it (each for at most the connect and handshake time limits).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/cache/client_cache.hpp"
#include "base/utils/periodic_tasks.hpp"
#include "server/machine/machine.hpp"
#include "server/machine/cli.hpp"

namespace server::machine {

// The machine row of an id, or nothing when there is none.
using MachineLoader = std::function<std::optional<Machine>(std::uint64_t id)>;

struct CliCacheOptions {
  std::chrono::nanoseconds expiration = std::chrono::minutes(30);
  std::chrono::nanoseconds cleanupInterval = std::chrono::seconds(5);
};

class CliCache {
 public:
  // The janitor runs on `tasks`, which must outlive the cache.
  CliCache(std::shared_ptr<const SshContext> ctx, base::utils::PeriodicTasks& tasks, CliCacheOptions options = {},
           MachineLoader defaultLoader = {});
  ~CliCache();  // stops the janitor, waits for running lookups, closes every client
  CliCache(const CliCache&) = delete;
  CliCache& operator=(const CliCache&) = delete;

  // The connected client of machine `id`, built when absent. Throws SshError: NotFound "机器不存在"
  // when the loader finds no row, or the dial/login failure (nothing is cached then).
  std::shared_ptr<Cli> GetCli(std::uint64_t id, const MachineLoader& loader);
  std::shared_ptr<Cli> GetCli(std::uint64_t id);  // with the loader given at construction

  // Removes and closes the machine's client; nothing happens when there is none.
  void Close(std::uint64_t id);

  // One-off login with the machine's settings (password as given); caches nothing.
  void TestConn(const Machine& machine) const;

  // One janitor pass (the janitor runs it every cleanupInterval, when that is positive).
  void DeleteExpired();
  std::size_t Count() const;
  // Sessions (terminals, commands, file clients) open on the cached clients.
  std::size_t OpenSessions() const;
  const SshContext& Context() const { return *ctx_; }

 private:
  static void Evict(std::uint64_t id, const std::shared_ptr<Cli>& cli);

  const std::shared_ptr<const SshContext> ctx_;
  const CliCacheOptions options_;
  const MachineLoader defaultLoader_;
  base::cache::ClientCache<std::uint64_t, Cli> clients_;
  base::utils::PeriodicTasks::Handle janitor_;
};

}  // namespace server::machine
