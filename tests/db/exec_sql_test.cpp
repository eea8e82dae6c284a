// exec-sql over HTTP: the query/statement split, the row limit, every value as text, masking,
// bad input, and what a managed server that is slow, busy or gone does to a request.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "base/model/result.hpp"
#include "db_fixture.hpp"
#include "server/db/sql_answer.hpp"
#include "support/free_port.hpp"

namespace db_test {
namespace {

using Strings = std::vector<std::string>;

// The status code of the answer to a request sent as it is (the server may close while it is
// still being sent).
std::string RawStatus(const std::string& request) {
  const int fd = quillon_test::ConnectLoopback(DbApiTest::Port(), 0);
  if (fd < 0) return "no connection";
  quillon_test::SendAll(fd, request);
  std::string answer;
  char buf[4096];
  for (ssize_t n; answer.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer.size() >= 12 ? answer.substr(9, 3) : answer;
}

class DbExecSql : public DbApiTest {
 protected:
  void SetUp() override {
    DbApiTest::SetUp();
    if (IsSkipped()) return;
    id_ = S().Register(S().Schemas().main);
  }
  Answer Run(const std::string& sql, const std::string& dbId = {}) {
    return S().Get("/api/dbs/" + (dbId.empty() ? std::to_string(id_) : dbId) + "/exec-sql", {{"sql", sql}},
                   S().AdminToken());
  }
  std::uint64_t id_ = 0;
};

TEST_F(DbExecSql, RowLimitIsASubstringRule) {
  struct Case {
    std::string sql;
    std::size_t rows;
  };
  const std::vector<Case> cases = {
      {"select * from t_num", 50},
      {"SELECT * FROM t_num limit 5", 5},
      {"select id from t_num LIMIT 55", 55},
      {"select limit_value from t_num", 60},    // the column name holds "limit"
      {"select id from t_num where 'x' <> 'Limit'", 50},  // "Limit" alone is no limit
      {"select id from t_num -- every row", 60},  // the appended limit is commented out
      {"  \n select id from t_num \n ", 50},
  };
  for (const auto& c : cases) {
    auto data = S().Sql(id_, c.sql);
    EXPECT_EQ(data.at("res").as_array().size(), c.rows) << c.sql;
  }
  Answer semi = Run("select id from t_num;");
  EXPECT_EQ(semi.Code(), 400);
  EXPECT_TRUE(semi.Msg().starts_with("查询失败: Error 1064: You have an error in your SQL syntax")) << semi.body;
}

TEST_F(DbExecSql, EveryValueArrivesAsTheServersText) {
  auto data = S().Sql(id_, "select * from t_types order by id");
  const Strings names = Names(data);
  ASSERT_EQ(names.size(), 26u);
  EXPECT_EQ(names.front(), "id");
  EXPECT_EQ(names.back(), "n_null");
  const auto& row = data.at("res").as_array().at(0).as_object();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"i_tiny", "-128"},
      {"i_big", "-9223372036854775808"},
      {"u_big", "18446744073709551615"},
      {"d_dec", "12345678.90"},
      {"f_float", "1.5"},
      {"f_double", "2.25"},
      {"t_date", "2024-02-29"},
      {"t_datetime", "2024-02-29 13:45:06"},
      {"t_dt6", "2024-02-29 13:45:06.123456"},
      {"t_ts", "2024-02-29 13:45:06"},
      {"t_time", "-838:59:59"},
      {"t_year", "2024"},
      {"s_char", "ab"},
      {"s_varchar", "中文 \"q\""},
      {"s_text", "long text"},
      {"j_json", "{\"k\": [1, 2]}"},
      {"e_enum", "b"},
      {"s_set", "x,y"},
      {"n_null", ""},
      // Bytes that are no UTF-8 are answered as U+FFFD, so the answer stays valid JSON.
      {"b_bit", "\xEF\xBF\xBD"},
      {"b_blob", std::string("\0\xEF\xBF\xBD\x10", 5)},
      {"b_binary", "\xEF\xBF\xBD("},
  };
  for (const auto& [k, v] : want) EXPECT_EQ(std::string(row.at(k).as_string()), v) << k;
  for (const auto& [k, v] : data.at("res").as_array().at(1).as_object())
    if (k != "id") {
      EXPECT_EQ(v.as_string(), "") << k << ": NULL is the empty text";
    }
}

TEST_F(DbExecSql, OnlyAColumnNamedExactlyPasswordIsMasked) {
  auto data = S().Sql(id_, "select name, password, password as PASSWORD, password as pwd from t_user order by id");
  EXPECT_EQ(Names(data), (Strings{"name", "password", "PASSWORD", "pwd"}));
  EXPECT_EQ(Column(data, "password"), (Strings{"******", "******"})) << "NULL is masked too";
  EXPECT_EQ(Column(data, "PASSWORD"), (Strings{"secret1", ""}));
  EXPECT_EQ(Column(data, "pwd"), (Strings{"secret1", ""}));
}

TEST_F(DbExecSql, ShapesOfTheAnswer) {
  auto none = S().Sql(id_, "select * from t_num where id > 1000");
  EXPECT_EQ(boost::json::serialize(none), R"({"colNames":[],"res":[]})");

  // Two columns of one name: both in colNames, the later value in the row.
  auto dup = S().Sql(id_, "select 1 a, 2 a, 3 b");
  EXPECT_EQ(boost::json::serialize(dup), R"({"colNames":["a","a","b"],"res":[{"a":"2","b":"3"}]})");

  auto updated = S().Sql(id_, "update t_num set flag = flag + 1 where id <= 3");
  EXPECT_EQ(boost::json::serialize(updated), R"({"colNames":["影响条数"],"res":[{"影响条数":"3"}]})");

  // Only "SELECT" and "select" begin a query; anything else is a statement.
  for (const char* sql : {"Select 1", "show tables", "(select 1)"}) {
    auto d = S().Sql(id_, sql);
    EXPECT_EQ(Names(d), Strings{"影响条数"}) << sql;
    EXPECT_EQ(Column(d, "影响条数"), Strings{"0"}) << sql;
  }
}

TEST_F(DbExecSql, BadInputGetsClearErrors) {
  struct Case {
    std::string dbId, sql, message;
  };
  const std::vector<Case> cases = {
      {"abc", " \n \n ", "sql不能为空"},  // before the id is looked at
      {"abc", "select 1", "dbId错误"},
      {"0", "update t set a = 1", "dbId错误"},
      {"-4", "select 1", "dbId错误"},
      {"99999999999999999999", "select 1", "dbId错误"},
      {"987654", "select 1", "数据库信息不存在"},
  };
  for (const auto& c : cases) {
    Answer a = Run(c.sql, c.dbId);
    EXPECT_EQ(a.Code(), 400) << c.dbId << " " << c.sql;
    EXPECT_EQ(a.Msg(), c.message) << c.dbId << " " << c.sql;
  }
  EXPECT_EQ(S().Call("GET", "/api/dbs/" + std::to_string(id_) + "/exec-sql", S().AdminToken()).Msg(), "sql不能为空");
  EXPECT_EQ(S().Get("/api/dbs/" + std::to_string(id_) + "/exec-sql", {{"sql", "select 1"}}, "").Code(), 501);

  // Long SQL never reaches the handler: the request line is bounded.
  for (std::size_t size : {std::size_t(40) << 10, std::size_t(3) << 20}) {
    EXPECT_EQ(RawStatus("GET /api/dbs/" + std::to_string(id_) + "/exec-sql?sql=select+%27" + std::string(size, 'x') +
                        "%27 HTTP/1.1\r\nHost: t\r\nAuthorization: " + S().AdminToken() + "\r\n\r\n"),
              "414")
        << size;
  }
  EXPECT_EQ(Column(S().Sql(id_, "select 1 n"), "n"), Strings{"1"});
}

TEST_F(DbExecSql, SeveralStatementsInOneTextRunNothing) {
  for (const char* sql : {"update t_num set flag = 7 where id = 1; update t_num set flag = 7 where id = 2",
                          "select 1; update t_num set flag = 7 where id = 3"}) {
    Answer a = Run(sql);
    EXPECT_EQ(a.Code(), 400) << sql;
    EXPECT_NE(a.Msg().find("Error 1064"), std::string::npos) << a.body;
  }
  EXPECT_EQ(Column(S().Sql(id_, "select count(*) n from t_num where flag = 7"), "n"), Strings{"0"});
}

TEST_F(DbExecSql, LoadDataLocalIsRefused) {
  const std::string file = "/tmp/quillon_mdb_local_" + std::to_string(::getpid()) + ".csv";
  std::ofstream(file) << "client file line\n";
  Answer a = Run("LOAD DATA LOCAL INFILE '" + file + "' INTO TABLE t_load");
  EXPECT_EQ(a.Code(), 400) << a.body;
  EXPECT_TRUE(a.Msg().starts_with("执行失败: ")) << a.body;
  std::remove(file.c_str());
  EXPECT_EQ(Column(S().Sql(id_, "select count(*) n from t_load"), "n"), Strings{"0"});
  // The pool goes on serving after the refusal.
  EXPECT_EQ(Column(S().Sql(id_, "select 2 n"), "n"), Strings{"2"});
}

TEST_F(DbExecSql, ARequestsSessionChangesDoNotReachTheNext) {
  for (int i = 0; i < 3; ++i) {
    S().Sql(id_, "USE " + S().Schemas().other);
    S().Sql(id_, "SET @leak = 'x'");
    S().Sql(id_, "SET autocommit = 0");
    S().Sql(id_, "update t_num set flag = 9 where id = 60");
    auto d = S().Sql(id_, "select database() d, @leak l, @@autocommit a");
    EXPECT_EQ(Column(d, "d"), Strings{S().Schemas().main});
    EXPECT_EQ(Column(d, "l"), Strings{""});
    EXPECT_EQ(Column(d, "a"), Strings{"1"});
  }
  // Each statement ran in autocommit mode again, so the update is committed for everyone to see.
  auto seen = S().Admin("SELECT flag FROM " + S().Schemas().main + ".t_num WHERE id = 60");
  EXPECT_EQ(seen.rows.at(0).at(0), "9");
}

TEST_F(DbExecSql, TheOperationLogRecordsTheSql) {
  S().Sql(id_, "select 'logged-text' t");
  Answer fail = Run("select * from no_such_table");
  EXPECT_TRUE(fail.Msg().starts_with("查询失败: Error 1146: Table")) << fail.body;
  const std::string log = S().LogText();
  EXPECT_NE(log.find("执行Sql语句"), std::string::npos);
  EXPECT_NE(log.find("--> \"select 'logged-text' t\""), std::string::npos) << log;
  EXPECT_NE(log.find("errMsg: 查询失败: Error 1146"), std::string::npos);
}

TEST_F(DbExecSql, ABusyDatabaseMakesLaterRequestsWaitABoundedTime) {
  auto sleeper = [&] { return Run("select sleep(3) s"); };
  auto a = std::async(std::launch::async, sleeper);
  auto b = std::async(std::launch::async, sleeper);
  // Both connections are taken.
  ASSERT_TRUE(quillon_test::Eventually([&] {
    return S().Admin("SELECT id FROM information_schema.processlist WHERE db = ? AND info LIKE 'select sleep(3) s%'",
                     {S().Schemas().main})
               .rows.size() == 2;
  }));
  const auto start = std::chrono::steady_clock::now();
  Answer third = Run("select 1 n");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(third.Code(), 400);
  EXPECT_EQ(third.Msg(), "查询失败: sql: timed out waiting for a free connection (2 open at most)");
  EXPECT_LT(waited, std::chrono::milliseconds(2500)) << "it waited for a sleeper instead of its own limit";
  EXPECT_EQ(a.get().Code(), 200);
  EXPECT_EQ(b.get().Code(), 200);
  EXPECT_EQ(Column(S().Sql(id_, "select 1 n"), "n"), Strings{"1"});
}

// A statement is never run twice: losing its connection half-way is an error for the user.
TEST_F(DbExecSql, AConnectionKilledMidStatementFailsClearlyAndTheNextRequestReconnects) {
  S().Sql(id_, "select 1");
  auto slow = std::async(std::launch::async, [&] { return Run("do sleep(3)"); });
  std::string victim;
  quillon_test::Eventually([&] {
    auto r = S().Admin("SELECT id FROM information_schema.processlist WHERE db = ? AND info = 'do sleep(3)'",
                       {S().Schemas().main});
    if (!r.rows.empty()) victim = *r.rows[0][0];
    return !victim.empty();
  }, std::chrono::milliseconds(2500));
  ASSERT_FALSE(victim.empty()) << "the slow statement never showed up";
  S().Admin("KILL " + victim);
  Answer a = slow.get();
  EXPECT_EQ(a.Code(), 400);
  EXPECT_TRUE(a.Msg().starts_with("执行失败: ")) << a.body;
  EXPECT_EQ(Column(S().Sql(id_, "select 5 n"), "n"), Strings{"5"});
  EXPECT_EQ(Column(S().Sql(id_, "update t_num set flag = flag where id = 1"), "影响条数"), Strings{"0"});
}

// A server that takes connections and never answers: the request fails within the time-outs.
TEST_F(DbExecSql, AServerThatNeverAnswersFailsWithinSeconds) {
  int listening = 0;
  const int fd = quillon_test::ListenLoopback(&listening);  // the kernel completes handshakes; nothing ever reads or writes
  ASSERT_GE(fd, 0);
  const unsigned port = static_cast<unsigned>(listening);

  const std::uint64_t id = S().InsertRow("127.0.0.1", port, "x", S().Secrets().Seal("pw"));
  const auto start = std::chrono::steady_clock::now();
  Answer a = Run("select 1", std::to_string(id));
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_EQ(a.Code(), 400);
  EXPECT_TRUE(a.Msg().starts_with("数据库连接失败: ")) << a.body;
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(S().Module().Pools().Find(id), nullptr) << "a failed open is not cached";

  // Refused connections fail at once with the driver's text (another database: one record each).
  const std::uint64_t refused = S().InsertRow("127.0.0.1", port, "y", "pw");
  Answer b = Run("select 1", std::to_string(refused));
  EXPECT_TRUE(b.Msg().starts_with("数据库连接失败: ")) << b.body;
}

}  // namespace
}  // namespace db_test

// The editor's answer is written straight to text: the very text of its tree, for names met
// twice anywhere, odd bytes, and no rows.
TEST(DbExecSqlText, TextEqualsTheTextOfTheTree) {
  using server::db::SqlRows;
  const std::vector<SqlRows> cases = {
      {},
      {{"a", "b", "a", "c", "b"}, {{"1", "2", "3", "4", "5"}, {"", "\"\\", "\n\x01", "\xff", "\xe4\xb8\xad"}}},
      {{"id"}, {}},
      {{"x"}, {{"only"}}},
  };
  for (const auto& rows : cases)
    EXPECT_EQ(server::db::SqlResultText(rows),
              base::model::JsonText(server::db::SqlResult(rows)));
}
