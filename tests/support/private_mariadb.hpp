#pragma once
// A MariaDB of the test's own, started and stopped through scripts/services.sh under a directory
// of its own on a free port, for tests that restart the server under an open pool.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "base/mysql/options.hpp"
#include "support/free_port.hpp"

namespace quillon_test {

class PrivateMariaDb {
 public:
  explicit PrivateMariaDb(const std::string& name)
      : dir_("/tmp/quillon_t_" + name + "_" + std::to_string(::getpid())), port_(FreePort()) {}
  ~PrivateMariaDb() {
    Run("stop mysql");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivateMariaDb(const PrivateMariaDb&) = delete;
  PrivateMariaDb& operator=(const PrivateMariaDb&) = delete;

  // Whether this machine can run one (mariadbd and the script are there).
  static bool Available() {
    return std::filesystem::exists("/usr/sbin/mariadbd") &&
           std::filesystem::exists(QUILLON_SOURCE_DIR "/scripts/services.sh");
  }

  // `services.sh <args>` for this server; its exit status, and its output in `out`.
  int Run(const std::string& args, std::string* out = nullptr) {
    std::string cmd = "QUILLON_SVC_DIR=" + dir_ + " QUILLON_MYSQL_PORT=" + std::to_string(port_) + " bash " +
                      QUILLON_SOURCE_DIR "/scripts/services.sh " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[512];
    std::string text;
    while (std::fgets(buf, sizeof buf, p)) text += buf;
    if (out) *out = text;
    return ::pclose(p);
  }
  int Start(std::string* log = nullptr) { return Run("start mysql", log); }
  int Stop(std::string* log = nullptr) { return Run("stop mysql", log); }

  // The `export K=V` lines of `services.sh env`.
  std::map<std::string, std::string> Env() {
    std::string text;
    Run("env", &text);
    std::map<std::string, std::string> env;
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto end = text.find('\n', pos);
      std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? text.size() : end + 1;
      if (line.rfind("export ", 0) != 0) continue;
      auto eq = line.find('=');
      std::string v = line.substr(eq + 1);
      if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"')) v = v.substr(1, v.size() - 2);
      env[line.substr(7, eq - 7)] = v;
    }
    return env;
  }

  // Login of the test user on it (database: the script's test schema).
  base::mysql::Options Options() {
    auto env = Env();
    base::mysql::Options o;
    o.host = env["QUILLON_MYSQL_HOST"];
    o.port = static_cast<unsigned>(std::stoi(env["QUILLON_MYSQL_PORT"]));
    o.user = env["QUILLON_MYSQL_USER"];
    o.password = env["QUILLON_TEST_MYSQL_PASSWORD"];
    o.database = env["QUILLON_MYSQL_DB"];
    o.connectTimeout = std::chrono::seconds(5);
    return o;
  }

 private:
  std::string dir_;
  int port_;
};

}  // namespace quillon_test
