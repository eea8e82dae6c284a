#pragma once
// The SSH servers of the tests: the shared test sshd of scripts/services.sh (env QUILLON_SSH_*),
// read once per process, the skip of a test that needs it, and private sshd instances a test
// starts itself (restarts, a low MaxSessions, a frozen server).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"

namespace quillon_test {

struct SshEnv {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string knownHosts;  // the keys of the shared test sshd
};

// The shared test sshd, or nothing when the environment does not name one.
inline const std::optional<SshEnv>& SshEnvFromEnv() {
  static const std::optional<SshEnv> env = []() -> std::optional<SshEnv> {
    auto get = [](const char* k) -> std::string {
      const char* v = std::getenv(k);
      return v ? v : "";
    };
    SshEnv e{get("QUILLON_SSH_HOST"), std::atoi(get("QUILLON_SSH_PORT").c_str()), get("QUILLON_SSH_USER"),
             get("QUILLON_SSH_PASSWORD"), get("QUILLON_SSH_KNOWN_HOSTS")};
    if (e.host.empty() || e.port == 0 || e.user.empty() || e.password.empty()) return std::nullopt;
    return e;
  }();
  return env;
}

inline constexpr const char* kNoTestSshd = "test sshd not configured (run: eval \"$(scripts/services.sh env)\")";
inline constexpr const char* kNoPrivateSshd = "starting an sshd needs root and /usr/sbin/sshd";

}  // namespace quillon_test

// In a test body or SetUp: skips the test (and returns) unless the shared test sshd is
// configured; else declares `const quillon_test::SshEnv& var` naming it.
#define QUILLON_REQUIRE_SSH(var)                                                        \
  if (!::quillon_test::SshEnvFromEnv()) GTEST_SKIP() << ::quillon_test::kNoTestSshd;   \
  const ::quillon_test::SshEnv& var = *::quillon_test::SshEnvFromEnv()

// Skips the test (and returns) unless this process may start sshd instances of its own.
#define QUILLON_REQUIRE_PRIVATE_SSHD() \
  if (!::quillon_test::PrivateSshd::Possible()) GTEST_SKIP() << ::quillon_test::kNoPrivateSshd

namespace quillon_test {

// An sshd of the test's own on a free loopback port, with its own host key and state directory,
// logging in the same test account as the shared one. Needs root (as the shared one does).
class PrivateSshd {
 public:
  PrivateSshd(const SshEnv& env, int maxSessions) : port_(FreePort()) {
    std::string cmd = "ssh-keygen -q -t ed25519 -N '' -C quillon-private -f '" + dir_.File("host_key") + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ssh-keygen failed");
    std::ofstream c(dir_.File("sshd_config"));
    c << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << dir_.File("host_key")
      << "\nPidFile " << dir_.File("sshd.pid") << "\nUsePAM yes\nPasswordAuthentication yes\n"
      << "KbdInteractiveAuthentication no\nPermitRootLogin no\nAllowUsers " << env.user
      << "\nSubsystem sftp internal-sftp\nMaxStartups 200\nMaxSessions " << maxSessions
      << "\nUseDNS no\nPrintMotd no\nX11Forwarding no\n";
  }
  ~PrivateSshd() { Stop(); }
  PrivateSshd(const PrivateSshd&) = delete;
  PrivateSshd& operator=(const PrivateSshd&) = delete;

  static bool Possible() { return ::geteuid() == 0 && ::access("/usr/sbin/sshd", X_OK) == 0; }

  int Port() const { return port_; }
  std::string KnownHostsLine() const {
    std::istringstream in(ReadFile(dir_.File("host_key.pub")));
    std::string type, key;
    in >> type >> key;
    return "[127.0.0.1]:" + std::to_string(port_) + " " + type + " " + key;
  }

  void Start() {
    ::mkdir("/run/sshd", 0755);
    const std::string conf = dir_.File("sshd_config");
    const std::string log = dir_.File("sshd.log");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::close_range(3, ~0U, 0);
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", conf.c_str(), "-E", log.c_str(), nullptr);
      ::_exit(127);
    }
    // Ready once it greets.
    if (!Eventually([&] { return Greets(); }, std::chrono::seconds(10)))
      throw std::runtime_error("private sshd did not start; see " + log);
  }

  // Stops (SIGSTOP) or resumes the processes serving the connections made so far; the listener
  // goes on accepting new ones.
  void Freeze(bool frozen) {
    std::vector<pid_t> below;
    Descendants(pid_, below);
    for (pid_t p : below) ::kill(p, frozen ? SIGSTOP : SIGCONT);
  }

  // Stops the listener and every process below it (connection handlers, shells).
  void Stop() {
    if (pid_ <= 0) return;
    std::vector<pid_t> tree{pid_};
    Descendants(pid_, tree);
    for (pid_t p : tree) ::kill(p, SIGCONT);  // a frozen process cannot act on SIGTERM
    for (pid_t p : tree) ::kill(p, SIGTERM);
    Eventually(
        [&] {
          for (pid_t p : tree)
            if (Alive(p)) return false;
          return true;
        },
        std::chrono::seconds(1));
    for (pid_t p : tree)
      if (Alive(p)) ::kill(p, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  bool Greets() const {
    const int s = ConnectLoopback(port_, 0);
    if (s < 0) return false;
    pollfd p{s, POLLIN, 0};
    char buf[4] = {};
    const bool ok = ::poll(&p, 1, 1000) > 0 && ::recv(s, buf, 4, 0) == 4 && std::string(buf, 4) == "SSH-";
    ::close(s);
    return ok;
  }

  static bool Alive(pid_t p) {
    std::ifstream st("/proc/" + std::to_string(p) + "/stat");
    std::string line;
    if (!std::getline(st, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  }

  static void Descendants(pid_t root, std::vector<pid_t>& out) {
    std::vector<std::pair<pid_t, pid_t>> procs;  // pid, ppid
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream st(e.path() / "stat");
      std::string line;
      if (!std::getline(st, line)) continue;
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      procs.emplace_back(std::stoi(name), ppid);
    }
    std::set<pid_t> seen{root};
    for (bool grew = true; grew;) {
      grew = false;
      for (auto [pid, ppid] : procs)
        if (seen.count(ppid) && !seen.count(pid)) {
          seen.insert(pid);
          out.push_back(pid);
          grew = true;
        }
    }
  }

  TempDir dir_{"quillon-sshd"};
  int port_;
  pid_t pid_ = -1;
};

}  // namespace quillon_test
