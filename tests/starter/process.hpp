#pragma once
// Running the real server binary from tests, and a minimal HTTP/1.1 client to talk to it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"

namespace starter_test {

using quillon_test::TempDir;

using quillon_test::ReadFile;

inline std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The test MariaDB as scripts/services.sh describes it; nullopt when not configured.
struct MysqlEnv {
  std::string host, port, user, password, db;
};
inline std::optional<MysqlEnv> TestMysql() {
  auto port = Env("QUILLON_MYSQL_PORT");
  if (!port) return std::nullopt;
  return MysqlEnv{Env("QUILLON_MYSQL_HOST").value_or("127.0.0.1"), *port, Env("QUILLON_MYSQL_USER").value_or("quillon"),
                  Env("QUILLON_TEST_MYSQL_PASSWORD").value_or(""), Env("QUILLON_MYSQL_DB").value_or("quillon_test")};
}

// A started server process: the console binary in `cwd`, its stdout and stderr in files there; the
// secret variables reach it only through `env`.
class Process : public quillon_test::ChildProcess {
 public:
  Process(const std::string& cwd, const std::vector<std::string>& args, const quillon_test::EnvVars& env = {})
      : ChildProcess({.program = QUILLON_BINARY,
                      .args = args,
                      .cwd = cwd,
                      .stdoutFile = cwd + "/.stdout",
                      .stderrFile = cwd + "/.stderr",
                      .env = env}) {}
};

struct RunResult {
  bool exited = false;  // ended normally (not by a signal, not timed out)
  int code = -1;
  std::string out, err;
};

// Runs the binary to its end (killed after `timeout`).
inline RunResult RunBinary(const std::string& cwd, const std::vector<std::string>& args,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30),
                     const std::vector<std::pair<std::string, std::string>>& env = {}) {
  Process p(cwd, args, env);
  RunResult r;
  auto st = p.Wait(timeout);
  if (st && WIFEXITED(*st)) {
    r.exited = true;
    r.code = WEXITSTATUS(*st);
  }
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

// Polls `file` until a line containing `needle` appears; returns that line.
inline std::optional<std::string> WaitForLine(const std::string& file, const std::string& needle, Process& p,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  std::optional<std::string> line;
  quillon_test::Eventually(
      [&] {
        std::istringstream in(ReadFile(file));
        for (std::string l; std::getline(in, l);)
          if (l.find(needle) != std::string::npos) {
            line = l;
            return true;
          }
        return !p.Running();  // it will write nothing more
      },
      timeout);
  return line;
}

using quillon_test::FreePort;

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool Has(const std::string& name) const { return headers.count(name) > 0; }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

inline int ConnectLocal(int port) {
  const int s = quillon_test::ConnectLoopback(port);
  if (s < 0) throw std::runtime_error("connect failed");
  return s;
}

// Parses one whole HTTP/1.1 response (the peer closed after it).
inline HttpResponse ParseResponse(const std::string& raw) {
  HttpResponse r;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) throw std::runtime_error("no complete response: " + raw);
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  r.status = std::stoi(line.substr(line.find(' ') + 1, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto c = line.find(':');
    if (c == std::string::npos) continue;
    std::string name = line.substr(0, c);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    std::string value = line.substr(c + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers[name] = value;
  }
  r.body = raw.substr(end + 4);
  if (r.Has("content-length")) r.body.resize(std::min(r.body.size(), std::stoul(r.Header("content-length"))));
  return r;
}

// Sends one request with "Connection: close" and reads the answer to the end.
inline HttpResponse Request(int port, const std::string& method, const std::string& target,
                            const std::string& extraHeaders = "") {
  int s = ConnectLocal(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders + "\r\n";
  ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[8192];
  for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(s);
  return ParseResponse(raw);
}

}  // namespace starter_test
