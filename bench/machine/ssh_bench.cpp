// Commands over one shared connection (the machine client) against OpenSSH's client over a shared
// master connection (ControlMaster): 16 concurrent `echo ok` (requests/s) and 16 concurrent
// 10 MB outputs (MB/s). The test sshd of scripts/services.sh is the server (env QUILLON_SSH_*).
//
//   bench/machine/run.sh   (builds this and runs it)
//
// QUILLON_BENCH_DURATION (5 s) and QUILLON_BENCH_WARMUP (1 s) per measurement,
// QUILLON_BENCH_CONCURRENCY (16).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/devops/infrastructure/machine/cli.hpp"
#include "server/devops/infrastructure/machine/known_hosts.hpp"

// The same two commands are driven through both clients by Measure, one measurement after another
// so that they do not compete. The machine client runs them inside this process on one connected
// Cli shared by the threads. For OpenSSH, a master process holds the connection, and each
// operation starts a new ssh process through Spawn and Start that reaches it over a control
// socket. The master must answer a check before measuring begins, and it is ended before the
// figures are printed. If the OpenSSH side fails, a measurement it did not complete stays at zero.
extern char** environ;

namespace {

namespace m = server::devops::infrastructure::machine;
using Clock = std::chrono::steady_clock;

// An empty variable counts as unset; main checks the values it cannot do without.
std::string Env(const char* k, const char* fallback = "") {
  const char* v = std::getenv(k);
  return v && *v ? v : fallback;
}

pid_t Start(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, int stdoutFd);

// Runs argv, returns the number of bytes it wrote to standard output; throws when it fails.
std::size_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
  int out[2];
  // Several threads spawn at once. Without close-on-exec, a child started by another thread would
  // inherit this write end and hold back the end of file until it exits.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The parent's write end is closed right after the start, since the read loop could not see end
  // of file while it stayed open.
  pid_t pid = Start(args, extraEnv, out[1]);
  ::close(out[1]);
  std::size_t total = 0;
  char buf[65536];
  // Drains the pipe before waiting for the child, which would otherwise block once the pipe is
  // full. With 10000000 bytes and a 65536-byte buffer this takes at least 153 reads.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    total += static_cast<std::size_t>(n);
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // ssh passes on the remote command's exit status and uses 255 for its own errors, so both kinds
  // of failure throw here.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
  return total;
}

// Starts argv with its standard output on `stdoutFd` (-1: /dev/null).
pid_t Start(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, int stdoutFd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicate on descriptor 1 does not inherit close-on-exec, so it stays open in the new
  // program while the pipe's original ends close.
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  // The spawn call wants non-const pointers but does not write through them. They point into args,
  // which outlives the call.
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (auto& e : extraEnv) envs.push_back(e);
  std::vector<char*> envp;
  // Pointers are collected only once envs is complete, because a growing vector moves its strings
  // and would leave earlier pointers dangling.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  // Looks the program up in PATH and returns the error number itself rather than setting errno.
  // The caller has to wait for the returned process.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

struct Result {
  double perSecond;  // operations per second
  double bytesPerSecond;
};

// `op` returns the bytes it moved; run by `threads` threads for warmup + duration.
Result Measure(int threads, std::chrono::seconds warmup, std::chrono::seconds duration,
               const std::function<std::size_t()>& op) {
  // The threads run from the start, but results are added only while measuring is set; stop ends
  // their loops.
  std::atomic<bool> measuring{false}, stop{false};
  std::atomic<long long> ops{0}, bytes{0}, errors{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i)
    ts.emplace_back([&] {
      while (!stop) {
        std::size_t b = 0;
        try {
          b = op();
        } catch (const std::exception& e) {
          // The increment yields the old value, so exactly one thread sees 0 and prints; later
          // failures are only counted.
          if (errors++ == 0) std::fprintf(stderr, "bench: %s\n", e.what());
          continue;
        }
        // Tested after the operation, so one begun in warm-up counts if it ends inside the window,
        // and one that ends after the window does not.
        if (measuring) {
          ++ops;
          bytes += static_cast<long long>(b);
        }
      }
    });
  std::this_thread::sleep_for(warmup);
  measuring = true;
  auto t0 = Clock::now();
  std::this_thread::sleep_for(duration);
  measuring = false;
  // The real elapsed time is used because a sleep may overrun: 2000 operations in 5.0 s give 400
  // per second.
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  // Waits for operations still in flight; the threads hold references to the locals above.
  for (auto& t : ts) t.join();
  if (errors) std::fprintf(stderr, "bench: %lld failed operations\n", static_cast<long long>(errors));
  return {static_cast<double>(ops) / secs, static_cast<double>(bytes) / secs};
}

}  // namespace

int main() {
  const std::string host = Env("QUILLON_SSH_HOST"), user = Env("QUILLON_SSH_USER"),
                    password = Env("QUILLON_SSH_PASSWORD"), knownHosts = Env("QUILLON_SSH_KNOWN_HOSTS");
  const int port = std::atoi(Env("QUILLON_SSH_PORT", "0").c_str());
  // A missing port falls back to "0", and text that is no number also becomes 0, so one test
  // covers both.
  if (host.empty() || port == 0 || user.empty()) {
    std::fprintf(stderr, "bench: test sshd not configured (eval \"$(scripts/services.sh env)\")\n");
    return 2;
  }
  const int threads = std::atoi(Env("QUILLON_BENCH_CONCURRENCY", "16").c_str());
  const std::chrono::seconds duration(std::atoi(Env("QUILLON_BENCH_DURATION", "5").c_str()));
  const std::chrono::seconds warmup(std::atoi(Env("QUILLON_BENCH_WARMUP", "1").c_str()));
  const std::string bigCommand = "head -c 10000000 /dev/zero";

  // ---- the machine client: one connection
  auto ctx = std::make_shared<m::SshContext>();
  ctx->knownHosts = std::make_shared<m::KnownHosts>(knownHosts, m::HostKeyPolicy::Strict);
  server::devops::domain::entity::Machine row;
  row.Id = 1;
  row.Ip = host;
  row.Port = port;
  row.Username = user;
  row.Password = password;
  m::Cli cli(row, ctx);
  // Connecting here keeps the handshake and login out of the measurements.
  cli.Connect();
  Result oursEcho = Measure(threads, warmup, duration, [&] { return cli.Run("echo ok").size(); });
  Result oursBig = Measure(threads, warmup, duration, [&] { return cli.Run(bigCommand).size(); });

  // ---- OpenSSH over one master connection
  const auto dir = std::filesystem::temp_directory_path() / ("quillon-bench-ssh-" + std::to_string(::getpid()));
  // The process id in the name keeps two runs on one host from sharing a control socket.
  std::filesystem::create_directories(dir);
  // Unix socket paths are limited to roughly a hundred bytes, so the name has to stay short.
  const std::string control = (dir / "cm").string();
  // Used by the master, the check, the clients and the exit request alike, so all of them name the
  // same control socket. With /dev/null as the configuration file, the settings of the user
  // running this have no influence.
  const std::vector<std::string> common = {"ssh",
                                           "-F", "/dev/null",
                                           "-o", "ControlPath=" + control,
                                           "-o", "UserKnownHostsFile=" + knownHosts,
                                           "-o", "GlobalKnownHostsFile=/dev/null",
                                           "-o", "StrictHostKeyChecking=yes",
                                           "-p", std::to_string(port)};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = common;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  std::vector<std::string> master = with({"-o", "ControlMaster=yes", "-o", "PubkeyAuthentication=no", "-o",
                                          "PreferredAuthentications=password", "-N", user + "@" + host});
  // sshpass goes in front because it runs the rest of the line as its command; -e makes it read
  // the password from SSHPASS.
  master.insert(master.begin(), {"sshpass", "-e"});
  Result theirsEcho{}, theirsBig{};
  // The master stays in the foreground under sshpass (the password through the environment, not
  // argv) until it is told to exit.
  pid_t masterPid = Start(master, {"SSHPASS=" + password}, -1);
  try {
    const auto check = with({"-O", "check", user + "@" + host});
    // The check fails until the master listens on its socket. A failed try is followed by a 100 ms
    // pause, and the 101st failure gives up, after about 10 s of pauses plus the time of the
    // checks.
    for (int i = 0;; ++i) {
      try {
        Spawn(check);
        break;
      } catch (const std::exception&) {
        if (i == 100) throw std::runtime_error("the OpenSSH master connection did not come up");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    auto client = [&](const std::string& cmd) {
      // These clients use the existing socket and never become a master themselves. Batch mode
      // makes ssh fail instead of asking for a password if the master is gone.
      return with({"-o", "ControlMaster=no", "-o", "BatchMode=yes", user + "@" + host, cmd});
    };
    const auto echo = client("echo ok");
    const auto big = client(bigCommand);
    // Starting a process is part of each operation here, while the machine client stays within
    // this one.
    theirsEcho = Measure(threads, warmup, duration, [&] { return Spawn(echo); });
    theirsBig = Measure(threads, warmup, duration, [&] { return Spawn(big); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: OpenSSH side failed: %s\n", e.what());
  }
  // A failed exit request is ignored, because the SIGTERM and the wait below end the started
  // process in any case.
  try {
    Spawn(with({"-O", "exit", user + "@" + host}));
  } catch (...) {
  }
  ::kill(masterPid, SIGTERM);
  ::waitpid(masterPid, nullptr, 0);
  std::filesystem::remove_all(dir);

  // A zero rate would mean dividing by zero, so the ratio becomes 0 and prints as MISSED.
  // Otherwise 900/s against 600/s gives 1.50, which is met.
  const double echoRatio = theirsEcho.perSecond > 0 ? oursEcho.perSecond / theirsEcho.perSecond : 0;
  // Compares bytes instead of operations: 90 MB/s against 100 MB/s is 0.90, enough for the goal of
  // 0.8.
  const double bigRatio = theirsBig.bytesPerSecond > 0 ? oursBig.bytesPerSecond / theirsBig.bytesPerSecond : 0;
  std::printf("%d concurrent, %llds each after %llds warm-up, server %s:%d\n", threads,
              static_cast<long long>(duration.count()), static_cast<long long>(warmup.count()), host.c_str(), port);
  std::printf("%-34s %14s %16s %8s %6s\n", "", "machine client", "OpenSSH master", "ratio", "goal");
  std::printf("%-34s %10.0f/s   %12.0f/s   %6.2f  >=1.0 %s\n", "echo ok (requests)", oursEcho.perSecond,
              theirsEcho.perSecond, echoRatio, echoRatio >= 1.0 ? "met" : "MISSED");
  std::printf("%-34s %9.1f MB/s %11.1f MB/s %7.2f  >=0.8 %s\n", "head -c 10000000 /dev/zero", oursBig.bytesPerSecond / 1e6,
              theirsBig.bytesPerSecond / 1e6, bigRatio, bigRatio >= 0.8 ? "met" : "MISSED");
  // A missed goal does not change the exit code; it shows only in the printed table.
  return 0;
}
