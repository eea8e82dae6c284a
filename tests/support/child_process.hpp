#pragma once
// A program the tests start as a child process, its output in files, stopped when it goes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/eventually.hpp"
#include "support/read_file.hpp"

namespace quillon_test {

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// The console takes these from its environment over the config file's values: a child gets none
// of them unless a test passes them in `env`, whatever the shell that runs the tests has set.
inline const char* const kSecretVariables[] = {"QUILLON_JWT_KEY", "QUILLON_CRYPTO_KEY", "QUILLON_MYSQL_PASSWORD",
                                              "QUILLON_METRICS_TOKEN"};

// The test's own environment without the secret variables, and `extra` on top.
inline std::vector<std::string> ChildEnvironment(const EnvVars& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool secret = false;
    for (const char* name : kSecretVariables)
      if (entry.starts_with(std::string(name) + "=")) secret = true;
    if (!secret) out.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

struct ChildOptions {
  std::string program;            // path of the executable, also argv[0]
  std::vector<std::string> args;  // after argv[0]
  std::string cwd;                // empty: the test's own
  std::string stdoutFile;         // stdout goes here
  std::string stderrFile;         // empty: into stdoutFile too
  bool append = false;            // add to the output files rather than truncating them
  EnvVars env;                    // on top of ChildEnvironment
  bool ownProcessGroup = false;   // in a process group of its own
};

class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& o) : outPath_(o.stdoutFile), errPath_(o.stderrFile) {
    if (outPath_.empty()) throw std::invalid_argument("ChildProcess: no stdout file");
    // Everything the child needs is prepared before fork: it only makes system calls.
    std::string bin = o.program;
    std::vector<std::string> args = o.args;
    std::vector<char*> argv{bin.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = ChildEnvironment(o.env);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int flags = O_WRONLY | O_CREAT | (o.append ? O_APPEND : O_TRUNC);
    sigset_t none;
    sigemptyset(&none);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      if (o.ownProcessGroup) ::setpgid(0, 0);
      if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(126);
      // 0600: the output may hold a secret (--create-admin prints the new password).
      int out = ::open(outPath_.c_str(), flags, 0600);
      int err = errPath_.empty() ? out : ::open(errPath_.c_str(), flags, 0600);
      int in = ::open("/dev/null", O_RDONLY);
      if (out < 0 || err < 0 || in < 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      // Nothing of the test's (sockets, files) stays open in the child.
      ::close_range(3, ~0U, 0);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    // In the parent as well, so that the group exists before the constructor returns.
    if (o.ownProcessGroup) ::setpgid(pid_, pid_);
  }
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) {
    if (!status_) ::kill(pid_, sig);
  }
  // The wait status once it ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    Eventually(
        [&] {
          int st = 0;
          if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
          return status_.has_value();
        },
        timeout);
    return status_;
  }
  bool Running() { return !Wait(std::chrono::milliseconds(0)); }
  // Sends `sig` and waits up to `grace` for the end; then SIGKILL and waits for that.
  void Stop(int sig = SIGKILL, std::chrono::milliseconds grace = std::chrono::seconds(15)) {
    if (status_) return;
    ::kill(pid_, sig);
    if (sig != SIGKILL && Wait(grace)) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    if (::waitpid(pid_, &st, 0) == pid_) status_ = st;
  }

  std::string Stdout() const { return ReadFile(outPath_); }
  std::string Stderr() const { return ReadFile(errPath_.empty() ? outPath_ : errPath_); }

 private:
  std::string outPath_, errPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace quillon_test
