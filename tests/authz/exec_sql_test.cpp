// exec-sql for an account holding db:sql:read only, beside one holding db:sql:write too: the
// reader runs statements that read, inside a read-only transaction, with the writer's answers;
// every other statement is refused as a missing code is, before it reaches the database, and a
// write a read hides (a stored function) is refused by the server. The writer runs as before.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "authz/authz_fixture.hpp"
#include "support/mysql_env.hpp"
#include "support/private_mariadb.hpp"

namespace {

using authz::Answer;
using authz::Refused;

enum class Then {
  Answers,       // code 200
  IsRefused,     // the permission refusal
  ServerRefuses, // 400: the server would not run it (read-only transaction, syntax)
  Skip,          // not run for this account
};

class ExecSql : public authz::AuthzTest {
 protected:
  static void SetUpTestSuite() {
    AuthzTest::SetUpTestSuite();
    if (!server_) return;
    managed_ = std::make_unique<quillon_test::Schema>(S().AdminOptions(), "quillon_t_authz_sql");
    auto o = S().AdminOptions();
    o.database = managed_->Name();
    pool_ = base::mysql::Pool::Open(o);
    pool_->Exec("CREATE TABLE t (a INT)");
    pool_->Exec("CREATE SEQUENCE s");
    pool_->Exec("CREATE FUNCTION fw() RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO t VALUES (100); RETURN 1; END");
    dbId_ = S().Sql("INSERT INTO t_db (name, type, host, port, network, username, password, `database`, create_time) "
                    "VALUES ('authz', 'mysql', ?, ?, 'tcp', ?, ?, ?, NOW())",
                    {o.host, o.port, o.user, S().P().secrets.Seal(o.password), managed_->Name()})
                .lastInsertId;
  }
  static void TearDownTestSuite() {
    pool_.reset();
    managed_.reset();
  }
  void SetUp() override {
    AuthzTest::SetUp();
    if (IsSkipped()) return;
    pool_->Exec("DELETE FROM t");
    pool_->Exec("INSERT INTO t VALUES (1), (2)");
  }

  static Answer Run(const std::string& sql, const std::string& token) {
    return S().Call("GET", "/api/dbs/" + std::to_string(dbId_) + "/exec-sql?sql=" + authz::UrlEncode(sql), token);
  }
  // What the managed schema holds: the rows of t and the sequence's next value.
  static std::string State() {
    auto r = pool_->Exec("SELECT CONCAT(COUNT(*), '/', COALESCE(SUM(a), 0), '/', (SELECT next_not_cached_value FROM s)) FROM t");
    return r.rows.at(0).at(0).value_or("");
  }

  static inline std::unique_ptr<quillon_test::Schema> managed_;
  static inline std::shared_ptr<base::mysql::Pool> pool_;
  static inline std::uint64_t dbId_ = 0;
};

// The reader runs the reads; the writer runs everything, as before.
TEST_F(ExecSql, AReaderRunsReadsOnlyAndAWriterEverything) {
  const std::string file = "/tmp/quillon_t_authz_" + std::to_string(::getpid()) + ".out";
  std::filesystem::remove(file);
  struct Case {
    std::string sql;
    Then reader, writer;
  } cases[] = {
      {"SELECT a FROM t ORDER BY a", Then::Answers, Then::Answers},
      {"select a from t order by a", Then::Answers, Then::Answers},
      {"(SELECT a FROM t ORDER BY a)", Then::Answers, Then::Answers},
      {"-- why\n/* and how */ SELECT a FROM t", Then::Answers, Then::Answers},
      {"SHOW TABLES", Then::Answers, Then::Answers},
      {"DESC t", Then::Answers, Then::Answers},
      {"describe t", Then::Answers, Then::Answers},
      {"EXPLAIN SELECT * FROM t", Then::Answers, Then::Answers},
      {"WITH x AS (SELECT a FROM t) SELECT a FROM x ORDER BY a", Then::Answers, Then::Answers},
      {"SELECT 'INTO OUTFILE', \"LOAD DATA\", `a` AS `into` FROM t -- INTO @v", Then::Answers, Then::Answers},
      // A read that writes, or locks for writing: the read-only transaction stops it.
      {"SELECT a FROM t ORDER BY a LIMIT 10 FOR UPDATE", Then::ServerRefuses, Then::Answers},
      {"SELECT fw()", Then::ServerRefuses, Then::Answers},
      {"SELECT NEXTVAL(s)", Then::ServerRefuses, Then::Skip},
      {"SELECT NEXT VALUE FOR s", Then::ServerRefuses, Then::Skip},
      {"INSERT INTO t VALUES (5)", Then::IsRefused, Then::Answers},
      {"UPDATE t SET a = a + 1", Then::IsRefused, Then::Answers},
      {"DELETE FROM t", Then::IsRefused, Then::Skip},
      {"CREATE TABLE t2 (x INT)", Then::IsRefused, Then::Skip},
      {"SET @v = 1", Then::IsRefused, Then::Answers},
      {"DO SLEEP(0)", Then::IsRefused, Then::Skip},
      // Writes a read-only transaction lets through: files and variables.
      {"SELECT a INTO @v FROM t LIMIT 1", Then::IsRefused, Then::Answers},
      {"SELECT a FROM t INTO OUTFILE '" + file + "'", Then::IsRefused, Then::Skip},
      {"SELECT a FROM t LIMIT 1 INTO DUMPFILE '" + file + "'", Then::IsRefused, Then::Skip},
      {"SELECT LOAD_FILE('/etc/hostname')", Then::IsRefused, Then::Skip},
      {"LOAD DATA INFILE '/etc/hostname' INTO TABLE t", Then::IsRefused, Then::Skip},
      {"LOAD XML INFILE '/etc/hostname' INTO TABLE t", Then::IsRefused, Then::Skip},
      // A second statement, or code the server runs from a comment.
      {"SELECT 1; DELETE FROM t", Then::IsRefused, Then::ServerRefuses},
      {"SELECT 1 /*!, (DELETE FROM t) */", Then::IsRefused, Then::Skip},
      {"/*!DELETE FROM t*/", Then::IsRefused, Then::Skip},
  };
  for (const auto& c : cases) {
    const std::string before = State();
    Answer r = Run(c.sql, Holding({"db:sql:read", "project:all"}));
    switch (c.reader) {
      case Then::Answers: EXPECT_EQ(r.Code(), 200) << c.sql << ": " << r.body; break;
      case Then::IsRefused: EXPECT_TRUE(Refused(r)) << c.sql << ": " << r.body; break;
      case Then::ServerRefuses:
        EXPECT_EQ(r.Code(), 400) << c.sql << ": " << r.body;
        EXPECT_NE(r.Msg().find("Error 1792"), std::string::npos) << c.sql << ": " << r.Msg();
        break;
      case Then::Skip: break;
    }
    EXPECT_EQ(State(), before) << "the reader changed the database with: " << c.sql;
    EXPECT_FALSE(std::filesystem::exists(file)) << c.sql;
    if (c.writer == Then::Skip) continue;
    Answer w = Run(c.sql, Holding({"db:sql:read", "db:sql:write", "project:all"}));
    switch (c.writer) {
      case Then::Answers: EXPECT_EQ(w.Code(), 200) << c.sql << ": " << w.body; break;
      case Then::ServerRefuses: EXPECT_EQ(w.Code(), 400) << c.sql << ": " << w.body; break;
      default: break;
    }
    // The same answer for either, where both may run it.
    if (c.reader == Then::Answers && c.writer == Then::Answers) {
      EXPECT_EQ(r.Data(), w.Data()) << c.sql;
    }
    if (c.writer == Then::ServerRefuses) {
      EXPECT_EQ(State(), before) << c.sql;
    }
    SetUp();
  }
  std::filesystem::remove(file);
}

// A read leaves no read-only transaction and no session state behind on the pooled connection.
TEST_F(ExecSql, AReadLeavesTheConnectionAsItWas) {
  const std::string writer = Holding({"db:sql:read", "db:sql:write", "project:all"});
  Answer before = Run("SELECT @@SESSION.sql_mode AS m", writer);
  ASSERT_EQ(before.Code(), 200) << before.body;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Run("SELECT a FROM t", Holding({"db:sql:read", "project:all"})).Code(), 200);
  Answer after = Run("SELECT @@SESSION.sql_mode AS m, @@SESSION.tx_read_only AS ro", Holding({"db:sql:read", "db:sql:write", "project:all"}));
  ASSERT_EQ(after.Code(), 200) << after.body;
  EXPECT_EQ(after.Data().at("res").at(0).at("m"), before.Data().at("res").at(0).at("m"));
  EXPECT_EQ(after.Data().at("res").at(0).at("ro"), "0");
  Answer w = Run("INSERT INTO t VALUES (7)", Holding({"db:sql:read", "db:sql:write", "project:all"}));
  EXPECT_EQ(w.Code(), 200) << w.body;
  EXPECT_EQ(State(), "3/10/1");
}

// Without db:sql:read the route itself refuses, whatever the statement.
TEST_F(ExecSql, WithoutTheReadCodeNothingRuns) {
  for (const std::string sql : {"SELECT a FROM t", "DELETE FROM t"}) {
    EXPECT_TRUE(Refused(Run(sql, Holding({"db:sql:write", "project:all"})))) << sql;
    EXPECT_TRUE(Refused(Run(sql, noRoleToken_))) << sql;
  }
  EXPECT_EQ(State(), "2/3/1");
}

// A server whose sql_mode reads backslashes and double quotes otherwise (NO_BACKSLASH_ESCAPES,
// ANSI_QUOTES) would end a literal where the reader's text was taken to go on, and so run an INTO
// that looked quoted: the read-only path reads quotes as they were checked.
TEST_F(ExecSql, QuotesAreReadAsTheyWereCheckedWhateverTheServersMode) {
  if (!quillon_test::PrivateMariaDb::Available()) GTEST_SKIP() << "mariadbd or scripts/services.sh not available";
  quillon_test::PrivateMariaDb server("authz_modes");
  std::string log;
  ASSERT_EQ(server.Start(&log), 0) << log;
  const base::mysql::Options o = server.Options();
  auto admin = base::mysql::Pool::Open(o);
  admin->Exec("CREATE TABLE t (a INT)");
  admin->Exec("SET GLOBAL sql_mode = 'ANSI,NO_BACKSLASH_ESCAPES'");
  const auto id = S().Sql("INSERT INTO t_db (name, type, host, port, network, username, password, `database`, create_time) "
                          "VALUES ('modes', 'mysql', ?, ?, 'tcp', ?, ?, ?, NOW())",
                          {o.host, o.port, o.user, S().P().secrets.Seal(o.password), o.database})
                      .lastInsertId;
  auto run = [&](const std::string& sql, const std::string& token) {
    return S().Call("GET", "/api/dbs/" + std::to_string(id) + "/exec-sql?sql=" + authz::UrlEncode(sql), token);
  };
  const std::string file = "/tmp/quillon_t_authz_modes_" + std::to_string(::getpid()) + ".out";
  std::filesystem::remove(file);
  const std::string backslash = "SELECT 'a\\' INTO OUTFILE '" + file + "' -- '";
  const std::string doubleQuote = "SELECT 1 AS \"a\\\" INTO OUTFILE '" + file + "' -- \"";
  for (const std::string& sql : {backslash, doubleQuote}) {
    Answer r = run(sql, Holding({"db:sql:read", "project:all"}));
    EXPECT_FALSE(Refused(r)) << sql << ": read as a read, one literal: " << r.body;
    EXPECT_FALSE(std::filesystem::exists(file)) << sql;
  }
  // The server's own reading, as a writer's statement meets it: the INTO runs.
  Answer w = run(backslash, Holding({"db:sql:read", "db:sql:write", "project:all"}));
  EXPECT_EQ(w.Code(), 200) << w.body;
  EXPECT_TRUE(std::filesystem::exists(file)) << "the server did not read the text as the test expects";
  std::filesystem::remove(file);
  S().Sql("DELETE FROM t_db WHERE id = ?", {id});
}

}  // namespace
