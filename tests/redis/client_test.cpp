// The Redis client and its pool against real servers: AUTH and SELECT on every new connection,
// deadlines on connect, reads and whole commands, dead connections left behind, the pool's bound.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/redis_env.hpp"
#include "base/redis/client.hpp"

namespace {

namespace rds = base::redis;
using redis_test::PrivateRedis;
using redis_test::RawRedis;
using redis_test::SilentListener;
using Clock = std::chrono::steady_clock;

// Short limits keep the failure tests quick, and their order matters. The 500 ms for one read lies
// well under the 3000 ms for a whole command, so a silent server runs into the read limit first,
// and the 300 ms wait for a pooled connection ends before the 0.8 s script used further down.
rds::ClientSettings Quick() {
  rds::ClientSettings s;
  s.connectTimeout = std::chrono::milliseconds(500);
  s.ioTimeout = std::chrono::milliseconds(500);
  s.commandTimeout = std::chrono::milliseconds(3000);
  s.poolTimeout = std::chrono::milliseconds(300);
  return s;
}

// Runs f and hands back the text of the rds::Error it throws; an exception of another type passes
// through and fails the test. The fallback text contains none of the words the tests search for,
// so a call that unexpectedly succeeds fails those checks too.
std::string FailureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const rds::Error& e) {
    return e.what();
  }
  return "(no failure)";
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(ParseAddress, HostAndPort) {
  struct Case {
    const char* in;
    const char* host;
    int port;
  };
  // The brackets around an IPv6 host are dropped in host and put back by Address(): "[::1]:65535"
  // gives host "::1" and port 65535, then the same text again.
  for (const Case& c : {Case{"127.0.0.1:6379", "127.0.0.1", 6379}, Case{"redis.example:1", "redis.example", 1},
                        Case{"[::1]:65535", "::1", 65535}}) {
    auto ep = rds::ParseAddress(c.in, "pw", 3);
    EXPECT_EQ(ep.host, c.host) << c.in;
    EXPECT_EQ(ep.port, c.port) << c.in;
    EXPECT_EQ(ep.db, 3);
    EXPECT_EQ(ep.Address(), c.in);
  }
  // Ports must lie in 1 to 65535 and be digits to the end, the host must not be empty, and an IPv6
  // host without brackets is refused because its last colon could belong to the address.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", ":6379", "h:0", "h:65536", "h:63a", "h:-1", "::1:6379", "[::1]",
                          "[::1]6379", "h: 6379"}) {
    EXPECT_THROW(rds::ParseAddress(bad, "", 0), rds::Error) << bad;
  }
}

TEST(RedisClient, EveryNewConnectionAuthenticatesAndSelectsItsDatabase) {
  PrivateRedis server({}, "s3cret-for-test");
  rds::Client cli(rds::ParseAddress(server.Address(), "s3cret-for-test", 3), Quick());
  EXPECT_EQ(cli.Set("k", "in three", 0), "OK");

  auto raw = server.Raw();
  // SKIPME spares the connection that sends the command, so raw can still be used below while the
  // client's pooled connection is cut.
  raw->Must({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  // The pooled connection is dead; the next command runs on a new one, again in database 3.
  EXPECT_EQ(cli.Get("k"), "in three");
  // Looking in both databases catches a client that skips SELECT altogether: its Set and Get would
  // agree with each other, but in database 0.
  EXPECT_TRUE(raw->Cmd({"GET", "k"}).IsNil()) << "database 0 holds nothing";
  EXPECT_EQ(server.Raw(3)->Cmd({"GET", "k"}).str, "in three");
}

TEST(RedisClient, AWrongPasswordFailsWithoutShowingIt) {
  PrivateRedis server({}, "right-password");
  rds::Client cli(rds::ParseAddress(server.Address(), "wrong-password-xyz", 0), Quick());
  std::string why = FailureOf([&] { cli.Ping(); });
  // This check also proves that there was a failure at all; without it the next one would pass on
  // "(no failure)".
  EXPECT_NE(why.find("WRONGPASS"), std::string::npos) << why;
  EXPECT_EQ(why.find("wrong-password-xyz"), std::string::npos) << why;

  // With an empty password the server's complaint is NOAUTH, its reply to a command from an
  // unauthenticated connection, and not WRONGPASS.
  rds::Client none(rds::ParseAddress(server.Address(), "", 0), Quick());
  EXPECT_NE(FailureOf([&] { none.Ping(); }).find("NOAUTH"), std::string::npos);
}

TEST(RedisClient, AServerThatNeverAnswersFailsWithinTheReadTimeout) {
  SilentListener silent;
  rds::Client cli(rds::ParseAddress(silent.Address(), "", 0), Quick());
  auto start = Clock::now();
  std::string why = FailureOf([&] { cli.Ping(); });
  double took = Seconds(Clock::now() - start);
  EXPECT_NE(why.find("i/o timeout"), std::string::npos) << why;
  // The lower bound sits just under the 500 ms read limit to allow for timer slack. The upper one
  // stays below the 3 s command limit, so passing shows that the read limit ended the wait.
  EXPECT_GE(took, 0.45);
  EXPECT_LT(took, 2.0);
  EXPECT_EQ(cli.OpenConnections(), 0u) << "the timed-out connection is discarded";
}

TEST(RedisClient, AConnectionThatIsNeverCompletedFailsWithinTheConnectTimeout) {
  SilentListener full(/*fillBacklog=*/true);
  rds::Client cli(rds::ParseAddress(full.Address(), "", 0), Quick());
  auto start = Clock::now();
  std::string why = FailureOf([&] { cli.Ping(); });
  double took = Seconds(Clock::now() - start);
  // rfind with position 0 looks at the start of the text alone, so 0 means that the message begins
  // with the failed step and the address.
  EXPECT_EQ(why.rfind("connect " + full.Address() + ": ", 0), 0u) << why;
  EXPECT_LT(took, 2.0);
}

TEST(RedisClient, ARefusedConnectionSaysSo) {
  // The test needs a port on which nothing listens, so that the system refuses the connection at
  // once instead of letting it time out.
  rds::Client cli(rds::ParseAddress("127.0.0.1:" + std::to_string(quillon_test::FreePort()), "", 0), Quick());
  EXPECT_NE(FailureOf([&] { cli.Ping(); }).find("Connection refused"), std::string::npos);
}

TEST(RedisClient, AServerRestartBetweenCommandsCostsNoFailure) {
  PrivateRedis server;
  rds::Client cli(rds::ParseAddress(server.Address(), "", 0), Quick());
  cli.Ping();
  // Without a pooled connection at this point the restart would leave nothing dead behind, and Set
  // would merely open its first connection.
  ASSERT_EQ(cli.IdleConnections(), 1u);
  server.Stop();
  server.Start();
  EXPECT_EQ(cli.Set("after", "restart", 0), "OK");
  EXPECT_EQ(cli.Get("after"), "restart");
}

TEST(RedisClient, ATimedOutConnectionIsNotReused) {
  // The server stalls (a script busy for longer than the read timeout): the reply of the stalled
  // command must never be read as the answer of the next one.
  PrivateRedis server;
  rds::Client cli(rds::ParseAddress(server.Address(), "", 0), Quick());
  cli.Set("v", "fresh", 0);
  // TIME answers seconds and microseconds, hence the division by 1e6. The loop keeps the server
  // busy for 0.8 s, longer than the 500 ms read limit, before it returns 'late'.
  const std::string busy =
      "local t = redis.call('TIME') local s = t[1] + t[2] / 1e6 "
      "repeat local n = redis.call('TIME') until n[1] + n[2] / 1e6 - s > 0.8 return 'late'";
  EXPECT_NE(FailureOf([&] { cli.EvalText(busy, {}); }).find("i/o timeout"), std::string::npos);
  EXPECT_EQ(cli.OpenConnections(), 0u);
  // The server answers others only once the script is over, its late reply written by then.
  EXPECT_EQ(server.Raw()->Cmd({"PING"}).str, "PONG");
  // Had the old connection gone back to the pool, its unread 'late' would be taken for the value
  // of "v".
  EXPECT_EQ(cli.Get("v"), "fresh");
}

TEST(RedisClient, AllConnectionsBusyFailsAfterThePoolTimeout) {
  PrivateRedis server;
  auto s = Quick();
  s.maxConnections = 1;
  // The read limit is raised above the script's 0.8 s so that the holder succeeds, while the pool
  // wait stays at 300 ms and runs out with the script still busy.
  s.ioTimeout = std::chrono::milliseconds(2000);
  rds::Client cli(rds::ParseAddress(server.Address(), "", 0), s);
  const std::string slow =
      "local t = redis.call('TIME') local s = t[1] + t[2] / 1e6 "
      "repeat local n = redis.call('TIME') until n[1] + n[2] / 1e6 - s > 0.8 return 'done'";
  // The future of std::async waits for its task when destroyed. As it is declared after cli and
  // slow, an early return from the assertion below cannot leave the task with dangling references.
  auto holder = std::async(std::launch::async, [&] { return cli.EvalText(slow, {}); });
  // Ping must not start before the script holds the one connection, or it could take that
  // connection itself and succeed.
  ASSERT_TRUE(quillon_test::Eventually([&] { return cli.OpenConnections() == 1 && cli.IdleConnections() == 0; }))
      << "the script never took the connection";
  std::string why = FailureOf([&] { cli.Ping(); });
  EXPECT_NE(why.find("connection pool timeout"), std::string::npos) << why;
  EXPECT_EQ(holder.get(), "done");
  cli.Ping();  // free again
}

TEST(RedisClient, ABigReplyDoesNotPinItsConnection) {
  PrivateRedis server;
  rds::Client cli(rds::ParseAddress(server.Address(), "", 0), Quick());
  cli.Set("small", "x", 0);
  cli.Set("big", std::string(3u << 20, 'b'), 0);
  cli.Get("small");
  // One idle connection here shows that small replies do go back to the pool, so the 0 below is
  // the effect of the big reply.
  EXPECT_EQ(cli.IdleConnections(), 1u);
  EXPECT_EQ(cli.Get("big").size(), 3u << 20);
  EXPECT_EQ(cli.IdleConnections(), 0u) << "its read buffer would stay at 3 MiB while idle";
}

TEST(RedisClient, KeysAndValuesAreBinarySafe) {
  PrivateRedis server;
  rds::Client cli(rds::ParseAddress(server.Address(), "", 0), Quick());
  // The lengths are given because a plain literal would end at its first NUL: the key is 'k',
  // 0x00, 0xff, CR, LF, five bytes, and the value has four.
  const std::string key("k\0\xff\r\n", 5), value("\0\x80v\xfe", 4);
  cli.Set(key, value, 0);
  EXPECT_EQ(cli.Get(key), value);
  // Reading over a separate raw connection catches a client that alters the bytes on the way out
  // and reverses the change on the way in.
  EXPECT_EQ(server.Raw()->Cmd({"GET", key}).str, value);
}

TEST(RedisClient, AClosedClientRefusesCommandsAndKeepsNothingOpen) {
  PrivateRedis server;
  rds::Client cli(rds::ParseAddress(server.Address(), "", 0), Quick());
  cli.Ping();
  cli.Close();
  EXPECT_EQ(cli.OpenConnections(), 0u);
  EXPECT_EQ(FailureOf([&] { cli.Ping(); }), "redis client closed");
  // The server notices the closed connection a moment later.
  auto raw = server.Raw();
  EXPECT_TRUE(quillon_test::Eventually([&] { return raw->OtherClients() == 0; })) << raw->OtherClients();
}

}  // namespace
