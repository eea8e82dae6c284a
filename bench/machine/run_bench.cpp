// Runs over one machine's shared SSH connection, the way every request of a machine uses it: 10 MB
// outputs and `echo ok`, from 1 and 16 threads at once. The target comes from QUILLON_SSH_HOST,
// _PORT, _USER, _PASSWORD and _KNOWN_HOSTS (bench/machine/run.sh sets them).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "server/machine/machine.hpp"
#include "server/machine/cli.hpp"
#include "base/ssh/known_hosts.hpp"

namespace {

namespace m = server::machine;
namespace ssh = base::ssh;  // the SSH layer

constexpr std::size_t kBigOutput = 10000000;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) throw std::runtime_error(std::string(name) + " is not set");
  return v;
}

// One client for the whole program, connected once (as the console keeps a machine's client).
m::Cli& Client() {
  static std::shared_ptr<m::Cli> cli = [] {
    auto ctx = std::make_shared<m::SshContext>();
    ctx->knownHosts = std::make_shared<ssh::KnownHosts>(Env("QUILLON_SSH_KNOWN_HOSTS"), ssh::HostKeyPolicy::AcceptNew);
    server::machine::Machine row;
    row.Id = 1;
    row.Ip = Env("QUILLON_SSH_HOST");
    row.Port = std::stoi(Env("QUILLON_SSH_PORT"));
    row.Username = Env("QUILLON_SSH_USER");
    row.Password = Env("QUILLON_SSH_PASSWORD");
    auto c = std::make_shared<m::Cli>(row, ctx);
    c->Connect();
    return c;
  }();
  return *cli;
}

void BM_Run10MB(benchmark::State& state) {
  m::Cli& cli = Client();
  const std::string command = "head -c " + std::to_string(kBigOutput) + " /dev/zero";
  std::int64_t bytes = 0;
  for (auto _ : state) {
    std::string out = cli.Run(command);
    if (out.size() != kBigOutput) {
      state.SkipWithError("short output");
      break;
    }
    bytes += static_cast<std::int64_t>(out.size());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Run10MB)->Threads(16)->UseRealTime();

void BM_RunEchoOk(benchmark::State& state) {
  m::Cli& cli = Client();
  for (auto _ : state) {
    if (cli.Run("echo ok") != "ok\n") {
      state.SkipWithError("wrong output");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunEchoOk)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
