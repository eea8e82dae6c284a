// With the shared state in a Redis (cluster mode) no Redis record may name that server and
// database, however its host is spelt.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/cache/record_changes.hpp"
#include "base/ctx/permission.hpp"
#include "base/utils/secret.hpp"
#include "redis/redis_fixture.hpp"
#include "support/mysql_env.hpp"
#include "server/redis/reserved_redis.hpp"
#include "support/biz_outcome.hpp"

namespace {

using server::redis::ReservedRedis;
using server::redis::SameRedis;
using Row = server::redis::RedisRecord;
namespace rds = base::redis;

Row Record(const std::string& host, int db) {
  Row r;
  r.Host = host;
  r.Db = db;
  r.ProjectId = r.EnvId = 1;
  r.CreatorId = r.ModifierId = 1;
  return r;
}

TEST(ReservedRedis, TheSameServerIsKnownUnderEverySpellingOfThisMachine) {
  const ReservedRedis reserved{"127.0.0.1", 6379, 2};
  struct Case {
    std::string host;
    int port, db;
    bool same;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 6379, 2, true},
      {"localhost", 6379, 2, true},
      {"LocalHost", 6379, 2, true},
      {"127.0.0.2", 6379, 2, true},  // all of 127/8 is this machine
      {"127.1", 6379, 2, true},
      {"2130706433", 6379, 2, true},
      {"0.0.0.0", 6379, 2, true},
      {"::1", 6379, 2, true},
      {"::ffff:127.0.0.1", 6379, 2, true},
      {"::", 6379, 2, true},
      {"127.0.0.1", 6380, 2, false},  // another server
      {"127.0.0.1", 6379, 3, false},  // another database: its keys are not the shared state's
      {"192.0.2.7", 6379, 2, false},  // elsewhere (TEST-NET-1)
      {"no-such-host.invalid", 6379, 2, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SameRedis(rds::Endpoint{c.host, c.port, "", c.db}, reserved), c.same)
        << c.host << ":" << c.port << " db " << c.db;
  // A reserved server elsewhere is not this machine's.
  EXPECT_FALSE(SameRedis(rds::Endpoint{"127.0.0.1", 6379, "", 2}, ReservedRedis{"192.0.2.7", 6379, 2}));
  EXPECT_TRUE(SameRedis(rds::Endpoint{"192.0.2.7", 6379, "", 2}, ReservedRedis{"192.0.2.7", 6379, 2}));
}

// The test Redis stands for the shared state's: a module told so refuses it on save, on edit and
// on use of a record stored before, and keeps serving its other databases.
TEST(ReservedRedis, ARecordOfTheSharedStatesRedisIsRefused) {
  auto opts = quillon_test::MysqlOptionsFromEnv();
  auto servers = redis_test::ServersFromEnv();
  if (!opts || !servers) GTEST_SKIP() << "MariaDB or Redis not configured (run: eval \"$(scripts/services.sh env)\")";
  quillon_test::Schema schema(*opts, "quillon_t_reserved");
  auto o = *opts;
  o.database = schema.Name();
  auto pool = base::mysql::Pool::Open(o);
  quillon_test::RunSqlFile(*pool, "db/schema.sql");
  base::ctx::DefaultPermissionCodeRegistry permissions(std::chrono::minutes(60));
  base::cache::LocalRecordChanges changes;
  const auto secrets = base::utils::SecretBox::DerivedFrom("reserved-test-secret");
  server::redis::RedisModule module(*pool, secrets, permissions, redis_test::TestClientSettings(), changes,
                                     ReservedRedis{servers->host, servers->port, 0});
  auto& app = module.Service();
  const std::string port = std::to_string(servers->port);

  for (const std::string& host : {servers->Plain(), "localhost:" + port, "[::1]:" + port, "127.1:" + port}) {
    Row r = Record(host, 0);
    EXPECT_EQ(quillon_test::BizOutcome([&] { app.Save(r, false); }).value_or("saved"), "该库为集群共享状态所用, 不能添加")
        << host;
  }
  EXPECT_EQ(*pool->Exec("SELECT COUNT(*) FROM t_redis").rows[0][0], "0");

  // Another database of the server is an ordinary record; it cannot be moved onto the reserved one.
  Row other = Record(servers->Plain(), 1);
  ASSERT_EQ(quillon_test::BizOutcome([&] { app.Save(other, false); }), std::nullopt);
  Row moved = Record("localhost:" + port, 0);
  moved.Id = other.Id;
  EXPECT_EQ(quillon_test::BizOutcome([&] { app.Save(moved, false); }).value_or("saved"), "该库为集群共享状态所用, 不能添加");
  EXPECT_EQ(*pool->Exec("SELECT db FROM t_redis WHERE id = ?", {other.Id}).rows[0][0], "1");
  EXPECT_NE(app.Instance(other.Id), nullptr);

  // A record stored before the check existed is never connected to.
  const auto old = pool->Exec("INSERT INTO t_redis (host, password, db, create_time) VALUES (?, '', 0, NOW())",
                              {"localhost:" + port})
                       .lastInsertId;
  EXPECT_EQ(quillon_test::BizOutcome([&] { (void)app.Instance(old); }).value_or("connected"),
            "redis连接失败: 该库为集群共享状态所用");
}

}  // namespace
