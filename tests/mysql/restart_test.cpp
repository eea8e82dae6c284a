// A private MariaDB (started through scripts/services.sh under a directory of its own) is
// restarted under an open pool: the pool must serve again without being reopened.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "base/mysql/pool.hpp"
#include "support/free_port.hpp"

namespace {

using quillon_test::FreePort;

class PrivateServer {
 public:
  PrivateServer() : dir_("/tmp/quillon_t_restart_" + std::to_string(::getpid())), port_(FreePort()) {}
  ~PrivateServer() {
    Run("stop mysql");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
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

 private:
  std::string dir_;
  int port_;
};

}  // namespace

TEST(PoolRestart, ServesAgainAfterTheServerRestarts) {
  if (!std::filesystem::exists("/usr/sbin/mariadbd") ||
      !std::filesystem::exists(QUILLON_SOURCE_DIR "/scripts/services.sh"))
    GTEST_SKIP() << "mariadbd or scripts/services.sh not available";
  PrivateServer server;
  std::string log;
  ASSERT_EQ(server.Run("start mysql", &log), 0) << log;
  auto env = server.Env();
  base::mysql::Options o;
  o.host = env["QUILLON_MYSQL_HOST"];
  o.port = static_cast<unsigned>(std::stoi(env["QUILLON_MYSQL_PORT"]));
  o.user = env["QUILLON_MYSQL_USER"];
  o.password = env["QUILLON_MYSQL_PASSWORD"];
  o.connectTimeout = std::chrono::seconds(5);
  o.maxIdle = 4;
  auto pool = base::mysql::Pool::Open(o);
  {
    // Fill the pool with several idle connections.
    std::vector<base::mysql::Conn> held;
    for (int i = 0; i < 3; ++i) held.push_back(pool->Acquire());
  }
  ASSERT_EQ(pool->Stats().idle, 3);

  ASSERT_EQ(server.Run("stop mysql", &log), 0) << log;
  try {
    pool->Exec("SELECT 1");
    FAIL() << "a statement succeeded while the server was down";
  } catch (const base::mysql::Error& e) {
    EXPECT_TRUE(e.ConnectionLost()) << e.Code() << " " << e.what();
  }
  ASSERT_EQ(server.Run("start mysql", &log), 0) << log;

  for (int i = 0; i < 5; ++i) EXPECT_EQ(pool->Exec("SELECT ?", {i}).rows.at(0).at(0), std::to_string(i));
  auto tx = pool->Begin();
  tx.Exec("SELECT 1");
  tx.Commit();
}
