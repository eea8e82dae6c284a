#pragma once
// SSH helpers shared by the machine, targets, terminal, faults and attack tests (the test sshd
// and private ones are in support/sshd.hpp).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/machine/machine.hpp"
#include "server/machine/cli.hpp"
#include "base/ssh/known_hosts.hpp"
#include "support/free_port.hpp"
#include "support/read_file.hpp"
#include "support/eventually.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace machine_test {

namespace m = server::machine;
namespace ssh = base::ssh;  // the SSH layer
using server::machine::Machine;

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The shared test servers and helpers under the names the machine tests know them by.
using quillon_test::Eventually;
using quillon_test::ReadFile;
using quillon_test::PrivateSshd;
using quillon_test::SshEnv;
using quillon_test::SshEnvFromEnv;
using quillon_test::TempDir;

inline Machine MachineOf(std::uint64_t id, const std::string& host, int port, const std::string& user,
                         const std::string& password) {
  Machine mc;
  mc.Id = id;
  mc.Name = "m" + std::to_string(id);
  mc.Ip = host;
  mc.Port = port;
  mc.Username = user;
  mc.Password = password;
  return mc;
}

inline Machine MachineOf(std::uint64_t id, const SshEnv& e) { return MachineOf(id, e.host, e.port, e.user, e.password); }

// A context whose known-hosts file is a private copy (accept-new may write to it).
inline std::shared_ptr<m::SshContext> ContextWith(const std::string& knownHosts, ssh::HostKeyPolicy policy,
                                                  ssh::SshOptions options = {}) {
  auto ctx = std::make_shared<m::SshContext>();
  ctx->options = options;
  ctx->knownHosts = std::make_shared<ssh::KnownHosts>(knownHosts, policy);
  return ctx;
}

// Sockets this process holds (a connection left open shows up here).
inline int OpenSockets() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// Accepts TCP connections and never says a word: a machine whose SSH handshake stalls.
class SilentListener {
 public:
  SilentListener() {
    fd_ = quillon_test::ListenLoopback(&port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) {
            std::lock_guard lk(mu_);
            accepted_.push_back(c);
          }
        }
      }
    });
  }
  ~SilentListener() {
    stop_ = true;
    thread_.join();
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Accepted() {
    std::lock_guard lk(mu_);
    return static_cast<int>(accepted_.size());
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> accepted_;
};

}  // namespace machine_test
