/*
 * Gives the machine tests servers to talk to and the helpers to reach them. Connection data for a
 * shared sshd comes from the environment, and tests skip when it is incomplete; MachineOf and
 * ContextWith turn it into what a Cli is built from. PrivateSshd runs a separate server whose key
 * and port outlast a restart: construct it, call Start, and use KnownHostsLine to let a strict
 * context accept it. SilentListener stands in for a peer that never answers. Since server effects
 * arrive late, tests poll for them with Eventually.
 */
#pragma once
// The test sshd of scripts/services.sh (env QUILLON_SSH_*), private sshd instances started by a
// test itself (restarts, a low MaxSessions), and helpers shared by the machine tests.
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

namespace machine_test {

namespace m = server::machine;
namespace ssh = server::devops::infrastructure::machine;  // the SSH layer and the client cache
using server::machine::Machine;

struct SshEnv {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string knownHosts;  // the keys of the shared test sshd
};

// An unset variable reads as "", and atoi turns an empty or non-numeric port into 0, so both count
// as not configured. knownHosts is not checked and may come back empty.
inline std::optional<SshEnv> SshEnvFromEnv() {
  auto get = [](const char* k) -> std::string {
    const char* v = std::getenv(k);
    return v ? v : "";
  };
  SshEnv e{get("QUILLON_SSH_HOST"), std::atoi(get("QUILLON_SSH_PORT").c_str()), get("QUILLON_SSH_USER"),
           get("QUILLON_SSH_PASSWORD"), get("QUILLON_SSH_KNOWN_HOSTS")};
  if (e.host.empty() || e.port == 0 || e.user.empty() || e.password.empty()) return std::nullopt;
  return e;
}

// Expands to several statements and GTEST_SKIP returns from the enclosing function, so it belongs
// directly in the body of a test or SetUp, not under an unbraced `if`. With `e` as argument it
// declares `e_maybe` and the constant `e`.
#define QUILLON_REQUIRE_SSH(env)                                                                      \
  auto env##_maybe = ::machine_test::SshEnvFromEnv();                                                 \
  if (!env##_maybe) GTEST_SKIP() << "test sshd not configured (run: eval \"$(scripts/services.sh env)\")"; \
  const ::machine_test::SshEnv env = *env##_maybe

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillon-machine-XXXXXX").string();
    // mkdtemp replaces the X's in place, so path_ can only be taken from the buffer afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that cannot be opened gives "", the same as an empty one.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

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
    // A descriptor may be gone by the time its link is read; the error code makes that a skipped
    // entry instead of an exception. Socket links read like "socket:[4242]".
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
        // The 50 ms limit makes the loop look at stop_ regularly; a blocking accept could keep the
        // destructor's join waiting forever.
        if (::poll(&p, 1, 50) > 0) {
          int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) {
            std::lock_guard lk(mu_);
            // The socket is kept open, because closing it would end the client's handshake at once
            // instead of letting it stall.
            accepted_.push_back(c);
          }
        }
      }
    });
  }
  ~SilentListener() {
    stop_ = true;
    // Joined before anything is closed: the thread uses fd_ and accepted_, and once it has ended
    // the list can be read without the lock.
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

// An sshd of the test's own on a free loopback port, with its own host key and state directory,
// logging in the same test account as the shared one. Needs root (as the shared one does).
class PrivateSshd {
 public:
  // Writes the key and configuration but starts nothing. Start and Stop can then alternate on one
  // object, and clients see the same port and host key after each restart.
  PrivateSshd(const SshEnv& env, int maxSessions) : env_(env), maxSessions_(maxSessions) {
    port_ = quillon_test::FreePort();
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

  static bool Possible() { return ::geteuid() == 0 && ::access("/usr/sbin/sshd", X_OK) == 0; }

  int Port() const { return port_; }
  // known_hosts writes a host on a non-default port as "[host]:port". Only the first two fields of
  // the public key file, type and key, are taken; its trailing comment is dropped.
  std::string KnownHostsLine() const {
    std::string pub = ReadText(dir_.File("host_key.pub"));
    std::istringstream in(pub);
    std::string type, key;
    in >> type >> key;
    return "[127.0.0.1]:" + std::to_string(port_) + " " + type + " " + key;
  }

  // Returns once the server greets, so a caller may connect at once. The -D option keeps sshd in
  // the foreground, which makes pid_ the listener itself and lets Stop signal it and wait for it.
  void Start() {
    ::mkdir("/run/sshd", 0755);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      // Drops the descriptors inherited from the test; a copy of a client socket held here would
      // keep that connection open after the test closed its own.
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      const std::string conf = dir_.File("sshd_config");
      const std::string log = dir_.File("sshd.log");
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", conf.c_str(), "-E", log.c_str(), nullptr);
      ::_exit(127);
    }
    // Ready once it greets.
    for (int i = 0; i < 100; ++i) {
      if (Greets()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // pid_ stays set, so the destructor's Stop still ends and reaps the child.
    throw std::runtime_error("private sshd did not start; see " + dir_.File("sshd.log"));
  }

  // Stops (SIGSTOP) or resumes the processes serving the connections made so far; the listener
  // goes on accepting new ones.
  void Freeze(bool frozen) {
    // Descendants leaves the root out of its result, so the listener itself is not signalled. A
    // stopped process keeps its sockets open, so the client meets silence, not a disconnect.
    std::vector<pid_t> below;
    Descendants(pid_, below);
    for (pid_t p : below) ::kill(p, frozen ? SIGSTOP : SIGCONT);
  }

  // Stops the listener and every process below it (connection handlers, shells).
  void Stop() {
    // Makes a second Stop harmless, such as the destructor's after an explicit one.
    if (pid_ <= 0) return;
    // Collected before any signal: when the listener dies its children get another parent and can
    // no longer be found from pid_.
    std::vector<pid_t> tree{pid_};
    Descendants(pid_, tree);
    for (pid_t p : tree) ::kill(p, SIGCONT);  // a frozen process cannot act on SIGTERM
    for (pid_t p : tree) ::kill(p, SIGTERM);
    // Allows about one second, 50 rounds of 20 ms, for a clean exit; whatever is left is killed.
    for (int i = 0; i < 50; ++i) {
      bool alive = false;
      for (pid_t p : tree)
        if (Alive(p)) alive = true;
      if (!alive) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (pid_t p : tree)
      if (Alive(p)) ::kill(p, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Marks the server as stopped, so the process id is not signalled again after it has been
    // reaped.
    pid_ = -1;
  }

 private:
  // An SSH server sends its identification line first, so reading "SSH-" proves that sshd itself
  // answers, not merely that the port is open. A refused connection or a second of silence gives
  // false.
  bool Greets() const {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = false;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      pollfd p{s, POLLIN, 0};
      char buf[4] = {};
      if (::poll(&p, 1, 1000) > 0 && ::recv(s, buf, 4, 0) == 4) ok = std::string(buf, 4) == "SSH-";
    }
    ::close(s);
    return ok;
  }

  static bool Alive(pid_t p) {
    std::ifstream st("/proc/" + std::to_string(p) + "/stat");
    std::string line;
    if (!std::getline(st, line)) return false;
    auto close = line.rfind(')');
    // In "812 (sshd) S 1" the state letter stands two characters after the ")". The last ")" is
    // searched for because a process name may contain one. A zombie (Z) counts as gone; otherwise
    // the listener would look alive until waitpid reaps it.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  }

  static void Descendants(pid_t root, std::vector<pid_t>& out) {
    std::vector<std::pair<pid_t, pid_t>> procs;  // pid, ppid
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream st(e.path() / "stat");
      std::string line;
      // The process may have ended since the directory was read.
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
    // /proc order need not put parents first, so passes repeat until one adds nothing. With root
    // 10 and the pairs (12, 11), (11, 10), the first pass adds 11, the second 12, and the third
    // ends the loop.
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

  SshEnv env_;
  int maxSessions_;
  // Destroyed after the destructor body has run Stop, so the key, configuration and log exist for
  // as long as the server does.
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Waits until `pred` holds or `limit` passes; the predicate's last value.
template <class P>
bool Eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last call after the deadline, so a condition that came true during the final sleep still
  // counts and a zero limit still tests once. `pred` may run many times and must allow for that.
  return pred();
}

}  // namespace machine_test
