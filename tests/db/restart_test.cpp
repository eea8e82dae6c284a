// A managed database on a private MariaDB restarted under its cached pool: requests while it is
// down fail clearly and at once, and once it is back the same pool serves again.
#include <gtest/gtest.h>

#include <chrono>

#include "db_fixture.hpp"
#include "support/private_mariadb.hpp"

namespace db_test {
namespace {

using Strings = std::vector<std::string>;

class DbServerRestart : public DbApiTest {};

// The first statements fill the pool cache, the middle requests run against a stopped server, and
// the last ones must go through the pool cached at the start.
TEST_F(DbServerRestart, RequestsFailClearlyWhileDownAndTheSamePoolServesAfter) {
  if (!quillon_test::PrivateMariaDb::Available()) GTEST_SKIP() << "mariadbd or scripts/services.sh not available";
  // A local, so it is destroyed when the body returns, before the fixture's own tear-down.
  quillon_test::PrivateMariaDb server("mdb_restart");
  std::string log;
  ASSERT_EQ(server.Start(&log), 0) << log;
  const base::mysql::Options o = server.Options();

  boost::json::object form = S().Form(o.database, "private");
  form["host"] = o.host;
  form["port"] = o.port;
  form["username"] = o.user;
  form["password"] = o.password;
  Answer saved = S().Call("POST", "/api/dbs", S().AdminToken(), boost::json::serialize(form));
  ASSERT_EQ(saved.Code(), 200) << saved.body;
  // The id comes from the console's table, found by the private server's port; at() throws if no
  // row was stored.
  const std::uint64_t id = std::stoull(*S().Console("SELECT id FROM t_db WHERE port = ?", {o.port}).rows.at(0).at(0));

  S().Sql(id, "create table t (x int)");
  EXPECT_EQ(Column(S().Sql(id, "insert into t values (1), (2)"), "影响条数"), Strings{"2"});
  // Taken after two statements have run, so the pool is already cached; the pointer is kept for
  // the comparison after the restart.
  auto pool = S().Module().Pools().Find(id);
  ASSERT_NE(pool, nullptr);

  ASSERT_EQ(server.Stop(&log), 0) << log;
  // Started after Stop returns, so the shutdown itself does not count towards the ten seconds
  // shared by the three requests below.
  const auto start = std::chrono::steady_clock::now();
  const std::string path = "/api/dbs/" + std::to_string(id);
  Answer q = S().Get(path + "/exec-sql", {{"sql", "select * from t"}}, S().AdminToken());
  EXPECT_EQ(q.Code(), 400);
  EXPECT_TRUE(q.Msg().starts_with("查询失败: ")) << q.body;
  Answer w = S().Get(path + "/exec-sql", {{"sql", "insert into t values (3)"}}, S().AdminToken());
  EXPECT_TRUE(w.Msg().starts_with("执行失败: ")) << w.body;
  Answer m = S().Get(path + "/c-metadata", {{"tableName", "t"}}, S().AdminToken());
  EXPECT_TRUE(m.Msg().starts_with("获取数据库列信息失败: ")) << m.body;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "refused connections fail at once";

  ASSERT_EQ(server.Start(&log), 0) << log;
  // Only 1 and 2 may come back: the insert of 3 sent during the outage was reported as failed, so
  // it must not turn up later.
  EXPECT_EQ(Column(S().Sql(id, "select x from t order by x"), "x"), (Strings{"1", "2"}));
  EXPECT_EQ(Column(S().Sql(id, "insert into t values (3)"), "影响条数"), Strings{"1"});
  EXPECT_EQ(S().Module().Pools().Find(id), pool) << "the cached pool itself reconnected";
  S().Module().Pools().Close(id);  // before the server goes away for good
}

}  // namespace
}  // namespace db_test
