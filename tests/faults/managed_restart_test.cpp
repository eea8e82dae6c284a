// A managed MySQL, a managed Redis and a machine's sshd restarted under a running console: while
// down each request fails with its clear message, the first request after the restart reconnects,
// and an open web terminal ends with a message saying why.
#include <gtest/gtest.h>

#include <iostream>

#include "support/ws_client.hpp"
#include "faults/fault_fixture.hpp"

namespace fault_test {
namespace {

// Stops and restarts a server that a live console depends on, and checks through the console's
// HTTP API both the failure while it is down and the recovery afterwards. The fixture borrows its
// database from ConsoleDb::Get as a raw pointer and owns a fresh Console per test. The order
// matters: a request succeeds first, so that there is a working state to break, then come stop,
// request, start, request. The request after the restart is sent once, without polling, because a
// retry would hide a failed first reconnect.
class ManagedRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    db_ = ConsoleDb::Get(why);
    // A skip here returns from SetUp and keeps the test body from running, so C() never
    // dereferences the null console_.
    if (!db_) GTEST_SKIP() << why;
    console_ = std::make_unique<Console>(*db_);
  }
  Console& C() { return *console_; }
  ConsoleDb* db_ = nullptr;
  std::unique_ptr<Console> console_;
};

TEST_F(ManagedRestart, MysqlRequestsFailClearlyWhileDownAndTheNextOneReconnects) {
  std::string log;
  auto started = StartMariaDb("fault_managed", log);
  ASSERT_NE(started, nullptr) << log;
  quillon_test::PrivateMariaDb& server = *started;
  const std::uint64_t id = C().AddDb(server.Options());
  const std::string path = "/api/dbs/" + std::to_string(id) + "/exec-sql?sql=";
  auto sql = [&](const std::string& text) {
    return C().Call("GET", path + UrlEncode(text));
  };
  ASSERT_EQ(sql("create table t (x int)").Code(), 200);
  ASSERT_EQ(sql("insert into t values (1)").Code(), 200);
  ASSERT_EQ(sql("select x from t").Code(), 200);

  ASSERT_EQ(server.Stop(&log), 0) << log;
  Answer down = sql("select x from t");
  EXPECT_EQ(down.Code(), 400) << down.body;
  EXPECT_TRUE(down.Msg().starts_with("查询失败: ")) << down.body;
  // A read and a write fail with different prefixes, so both are tried. The value 2 also marks
  // this row for the check after the restart.
  Answer write = sql("insert into t values (2)");
  EXPECT_TRUE(write.Msg().starts_with("执行失败: ")) << write.body;

  ASSERT_EQ(StartAgain(server, &log), 0) << log;
  Answer after = sql("select x from t");
  ASSERT_EQ(after.Code(), 200) << "the first request after the restart: " << after.body;
  // Only the row stored before the stop may show. Had the insert of 2 been kept and replayed on
  // reconnecting, a second element {"x":"2"} would follow.
  EXPECT_EQ(boost::json::serialize(after.Data().at("res")), R"([{"x":"1"}])") << "the failed insert wrote nothing";
  std::cout << "[ figures  ] managed MySQL: 6 requests, 2 clear failures while down, 1 restart\n";
}

TEST_F(ManagedRestart, RedisRequestsFailClearlyWhileDownAndTheNextOneReconnects) {
  if (!PrivateRedis::Available()) GTEST_SKIP() << "redis-server not installed";
  PrivateRedis redis;
  redis.Start();
  ASSERT_EQ(redis.Cli("SET fault:k before"), "OK\n");
  const std::uint64_t id = C().AddRedis(redis.Port());
  const std::string path = "/api/redis/" + std::to_string(id) + "/string-value?key=fault:k";
  Answer a = C().Call("GET", path);
  ASSERT_EQ(a.Code(), 200) << a.body;
  EXPECT_EQ(a.Data(), boost::json::value("before"));

  redis.Stop();
  Answer down = C().Call("GET", path);
  EXPECT_NE(down.Code(), 200) << down.body;
  EXPECT_FALSE(down.Msg().empty()) << down.body;

  redis.Start();  // without persistence: empty again
  // Written through Cli, not the console, so the GET below is still the console's first request
  // since the restart. The new value tells a fresh read from a remembered "before".
  ASSERT_EQ(redis.Cli("SET fault:k after"), "OK\n");
  Answer after = C().Call("GET", path);
  ASSERT_EQ(after.Code(), 200) << "the first request after the restart: " << after.body;
  EXPECT_EQ(after.Data(), boost::json::value("after"));
  std::cout << "[ figures  ] managed Redis: 3 requests, 1 clear failure while down (" << down.Msg() << "), 1 restart\n";
}

TEST_F(ManagedRestart, SshdRestartEndsTheTerminalWithAMessageAndTheNextRequestReconnects) {
  QUILLON_REQUIRE_SSH(env);
  QUILLON_REQUIRE_PRIVATE_SSHD();
  machine_test::PrivateSshd sshd(env, 64);
  sshd.Start();
  const std::uint64_t id = C().AddMachine(sshd.Port(), env.user, env.password);
  const std::uint64_t entry = C().AddFileEntry(id, "/tmp");
  const std::string dir = "/api/machines/" + std::to_string(id) + "/files/" + std::to_string(entry) + "/read-dir?path=/tmp";
  ASSERT_EQ(C().Call("GET", dir).Code(), 200);

  term_test::WsClient ws(C().Port(), "/api/machines/" + std::to_string(id) + "/terminal?token=" + C().Token());
  ASSERT_EQ(ws.status, 101) << ws.handshake;
  // The terminal may echo the typed line, which holds READY-$((40+2)); READY-42 appears only once
  // the remote shell has done the sum.
  ws.Cmd("echo READY-$((40+2))\n");
  ASSERT_TRUE(ws.WaitFor("READY-42")) << ws.screen;

  sshd.Stop();
  // Waiting for the close first means the screen already holds whatever text was sent ahead of it.
  EXPECT_EQ(ws.WaitClose(15s), 1000) << ws.screen;
  EXPECT_NE(ws.screen.find("终端已断开: "), std::string::npos) << ws.screen;
  Answer down = C().Call("GET", dir);
  EXPECT_NE(down.Code(), 200) << down.body;
  EXPECT_FALSE(down.Msg().empty()) << down.body;

  sshd.Start();
  Answer after = C().Call("GET", dir);
  EXPECT_EQ(after.Code(), 200) << "the first request after the restart: " << after.body;
  // The ended terminal is not resumed: a new WebSocket has to get a new shell.
  term_test::WsClient again(C().Port(), "/api/machines/" + std::to_string(id) + "/terminal?token=" + C().Token());
  again.Cmd("echo AGAIN-$((40+3))\n");
  EXPECT_TRUE(again.WaitFor("AGAIN-43")) << again.screen;
  again.CloseFrame(1001);
  again.WaitClose();
  // Prints the message from its first character up to the next carriage return: found at 120 with
  // the return at 150, it takes 30 bytes.
  std::cout << "[ figures  ] machine sshd: 1 terminal told (" << ws.screen.substr(ws.screen.find("终端已断开"), ws.screen.find("\r", ws.screen.find("终端已断开")) - ws.screen.find("终端已断开"))
            << "), 1 clear failure while down, 1 restart\n";
}

}  // namespace
}  // namespace fault_test
