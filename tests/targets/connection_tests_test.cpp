// The test connections of new machine, database and Redis records: one answer for every kind of
// failure (its cause in the log), and a limit of failed tests per account shared by the three
// registries. The limiter on a clock the test moves, then the save routes of the real console.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/biz/biz_error.hpp"
#include "support/log_capture.hpp"
#include "support/ssh_fixture.hpp"
#include "server/common/connection_test.hpp"
#include "support/free_port.hpp"
#include "support/console_fixture.hpp"

namespace {

using server::common::ConnectionTests;
using namespace std::chrono_literals;

class ConnectionTestLimit : public ::testing::Test {
 protected:
  ConnectionTests Make(ConnectionTests::Limits limits = {}) {
    return ConnectionTests(limits, [this] { return now_; });
  }
  // The answer of one test that fails or succeeds as told: "" for a success.
  static std::string Try(ConnectionTests& t, std::uint64_t account, bool works, int* ran = nullptr) {
    try {
      t.Run(account, "该机器无法连接", "机器 10.0.0.1:22", [&] {
        if (ran) ++*ran;
        if (!works) throw std::runtime_error("连接 10.0.0.1:22 失败: Connection refused");
      });
      return "";
    } catch (const base::biz::BizError& e) {
      return e.Error();
    }
  }

  ConnectionTests::Clock::time_point now_ = ConnectionTests::Clock::time_point{} + 1000h;
};

TEST_F(ConnectionTestLimit, TenFailuresAMinutePerAccountThenRefusedWithoutConnecting) {
  auto t = Make();
  quillon_test::LogCapture log;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Try(t, 7, false), "该机器无法连接") << i;
  // The cause and what was tested are logged; the answer names neither.
  EXPECT_NE(log.Text().find("机器 10.0.0.1:22: 连接 10.0.0.1:22 失败: Connection refused"), std::string::npos)
      << log.Text();
  int ran = 0;
  EXPECT_EQ(Try(t, 7, true, &ran), "连接测试失败次数过多，请 60 秒后再试");
  EXPECT_EQ(ran, 0) << "a refused test connects nowhere";
  EXPECT_EQ(Try(t, 8, false), "该机器无法连接") << "another account has its own count";
  now_ += 30s;
  EXPECT_EQ(Try(t, 7, true), "连接测试失败次数过多，请 30 秒后再试");
  now_ += 30s;
  EXPECT_EQ(Try(t, 7, false), "该机器无法连接") << "a new window";
}

TEST_F(ConnectionTestLimit, SuccessesCostNothingAndTestsUnderWayCountAsFailures) {
  auto t = Make({.failures = 3, .window = 60s});
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Try(t, 1, true), "") << i;
  // Three tests hang at once: a fourth is refused until they end, as they may all fail.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  std::vector<std::future<std::string>> hanging;
  for (int i = 0; i < 3; ++i)
    hanging.push_back(std::async(std::launch::async, [&] {
      try {
        t.Run(1, "Redis连接失败", "Redis h:1 db 0", [&] {
          ++started;
          released.wait();
        });
        return std::string();
      } catch (const base::biz::BizError& e) {
        return e.Error();
      }
    }));
  ASSERT_TRUE(machine_test::Eventually([&] { return started.load() == 3; }));
  EXPECT_EQ(Try(t, 1, true), "连接测试失败次数过多，请 1 秒后再试");
  release.set_value();
  for (auto& h : hanging) EXPECT_EQ(h.get(), "");
  EXPECT_EQ(Try(t, 1, false), "该机器无法连接");
}

// ---- over the save routes ----------------------------------------------------------------------

struct SaveTag {
  static constexpr const char* kSchemaPrefix = "quillon_t_conntest";
};

class SaveTests : public login_test::ConsoleTest<SaveTag> {
 protected:
  void SetUp() override {
    login_test::ConsoleTest<SaveTag>::SetUp();
    if (IsSkipped()) return;
  }
  // An account of its own: the process-wide count of another test's account stays untouched.
  std::string Token(std::uint64_t id) {
    S().Sql("INSERT INTO t_sys_account (id, username, password, status, create_time, update_time) "
            "VALUES (?, ?, 'unused', 1, NOW(), NOW())",
            {id, "scanner" + std::to_string(id)});
    return S().SignedIn(id, "scanner" + std::to_string(id),
                        {"machine:save", "db:save", "redis:save", "project:all"});
  }
  login_test::Answer Post(const std::string& path, const std::string& token, const boost::json::object& body) {
    return S().Call("POST", path, token, boost::json::serialize(body));
  }
};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TEST_F(SaveTests, EveryFailureAnswersTheSameAndTheLimitSpansTheThreeKinds) {
  const std::string mysqlPort = Env("QUILLON_MYSQL_PORT"), redisAuthPort = Env("QUILLON_REDIS_AUTH_PORT"),
                    sshPort = Env("QUILLON_SSH_PORT");
  if (mysqlPort.empty() || redisAuthPort.empty() || sshPort.empty())
    GTEST_SKIP() << "the test servers are not configured (run: eval \"$(scripts/services.sh env)\")";
  const std::string token = Token(910001);
  machine_test::SilentListener silent;  // accepts and never speaks
  const int closed = quillon_test::FreePort();
  auto machine = [&](int port) {
    return boost::json::object{{"name", "probe"}, {"ip", "127.0.0.1"}, {"port", port}, {"username", "root"},
                               {"password", "probe-password"}, {"projectId", 1}, {"envId", 1}};
  };
  auto redis = [&](int port) {
    return boost::json::object{{"host", "127.0.0.1:" + std::to_string(port)}, {"db", 0}, {"projectId", 1},
                               {"envId", 1}, {"project", "p"}, {"env", "e"}};
  };
  auto db = [&](int port) {
    return boost::json::object{{"name", "probe"}, {"type", "mysql"}, {"host", "127.0.0.1"}, {"port", port},
                               {"username", "root"}, {"password", "probe-password"}, {"database", "x"},
                               {"projectId", 1}, {"envId", 1}, {"project", "p"}, {"env", "e"}};
  };
  // Nothing listening, another protocol, no answer at all, and the right protocol refusing the
  // login: the answers cannot tell them apart.
  struct Case {
    std::string path;
    boost::json::object body;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {"/api/machines", machine(closed), "该机器无法连接"},
      {"/api/machines", machine(std::stoi(mysqlPort)), "该机器无法连接"},
      {"/api/machines", machine(silent.Port()), "该机器无法连接"},
      {"/api/redis", redis(closed), "Redis连接失败"},
      {"/api/redis", redis(std::stoi(sshPort)), "Redis连接失败"},
      {"/api/redis", redis(std::stoi(redisAuthPort)), "Redis连接失败"},
      {"/api/dbs", db(closed), "数据库连接失败"},
      {"/api/dbs", db(std::stoi(sshPort)), "数据库连接失败"},
      {"/api/dbs", db(std::stoi(mysqlPort)), "数据库连接失败"},
  };
  const std::size_t logged = S().LogText().size();
  for (const auto& c : cases) {
    auto a = Post(c.path, token, c.body);
    EXPECT_EQ(a.Code(), 400) << a.body;
    EXPECT_EQ(a.Msg(), c.msg) << c.path << " " << a.body;
  }
  const std::string log = S().LogText().substr(logged);
  EXPECT_NE(log.find("连接测试失败: 账号 910001"), std::string::npos) << log;
  EXPECT_NE(log.find("NOAUTH"), std::string::npos) << "the cause is logged: " << log;
  EXPECT_EQ(log.find("probe-password"), std::string::npos) << log;
  // Nine failures so far: one more of any kind reaches the limit, then every kind is refused.
  EXPECT_EQ(Post("/api/redis", token, redis(closed)).Msg(), "Redis连接失败");
  for (const auto& c : cases) {
    auto a = Post(c.path, token, c.body);
    EXPECT_EQ(a.Msg().rfind("连接测试失败次数过多，请 ", 0), 0u) << c.path << " " << a.body;
  }
  EXPECT_EQ(Post("/api/machines", Token(910002), machine(closed)).Msg(), "该机器无法连接")
      << "another account is not held up";
  for (const char* table : {"t_machine", "t_redis", "t_db"})
    EXPECT_EQ(S().Sql(std::string("SELECT count(*) FROM ") + table).rows.at(0).at(0), "0") << table;
}

}  // namespace
