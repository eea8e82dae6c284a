/*
 * Builds one running copy of the database console for tests and tears it down again. Start creates
 * five schemas, fills the managed ones, points the process-wide log, token and interceptor
 * settings at this instance, then builds the module and serves its routes on a loopback server.
 * Test requests travel over real HTTP, while Console and Admin reach MariaDB directly to prepare
 * or inspect state. The gtest fixture at the end shares one instance among the tests of a suite
 * and calls Reset around each of them.
 */
#include "db_fixture.hpp"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/ctx/log_handler.hpp"
#include "base/ctx/permission.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/ctx/token.hpp"
#include "base/global/global.hpp"
#include "base/http/http.hpp"
#include "support/loopback_server.hpp"
#include "support/mysql_env.hpp"

namespace db_test {

namespace {

constexpr const char* kTokenKey = "managed-db-test-key-0123456789abcdef";

void Run(base::mysql::Pool& pool, const std::vector<std::string>& statements) {
  for (const auto& s : statements) pool.Exec(s);
}

// Tests rely on these exact rows. Row 1 of t_types holds extreme or odd values, row 2 sets only
// the id so that its other 25 columns are NULL. t_num has 60 rows, more than the 50 a query
// without a limit answers, and its flag starts at 0.
void FillMain(base::mysql::Pool& p) {
  Run(p, {
      "CREATE TABLE t_types ("
      " id BIGINT PRIMARY KEY COMMENT '主键',"
      " i_tiny TINYINT, i_small SMALLINT, i_med MEDIUMINT, i_int INT, i_big BIGINT, u_big BIGINT UNSIGNED,"
      " d_dec DECIMAL(10,2), f_float FLOAT, f_double DOUBLE, b_bit BIT(8),"
      " t_date DATE, t_datetime DATETIME, t_dt6 DATETIME(6), t_ts TIMESTAMP NULL DEFAULT NULL, t_time TIME,"
      " t_year YEAR, s_char CHAR(4), s_varchar VARCHAR(64) COMMENT '名称', s_text TEXT, b_blob BLOB,"
      " b_binary VARBINARY(16), j_json JSON, e_enum ENUM('a','b'), s_set SET('x','y'), n_null VARCHAR(8)"
      ") COMMENT='every type'",
      "INSERT INTO t_types VALUES (1, -128, -32768, -8388608, -2147483648, -9223372036854775808,"
      " 18446744073709551615, 12345678.90, 1.5, 2.25, b'10100101', '2024-02-29', '2024-02-29 13:45:06',"
      " '2024-02-29 13:45:06.123456', '2024-02-29 13:45:06', '-838:59:59', 2024, 'ab', '中文 \"q\"', 'long text',"
      " x'00FF10', x'C328', '{\"k\": [1, 2]}', 'b', 'x,y', NULL)",
      "INSERT INTO t_types (id) VALUES (2)",
      "CREATE TABLE t_user (id INT PRIMARY KEY, name VARCHAR(16), password VARCHAR(32))",
      "INSERT INTO t_user VALUES (1, 'ann', 'secret1'), (2, 'ben', NULL)",
      "CREATE TABLE t_num (id INT PRIMARY KEY, limit_value INT, flag INT NOT NULL DEFAULT 0)",
      "INSERT INTO t_num (id, limit_value) SELECT seq, seq * 10 FROM seq_1_to_60",
      "CREATE TABLE t_load (a VARCHAR(64))",
  });
}

void FillMany(base::mysql::Pool& p) {
  for (int i = 1; i <= 80; ++i) {
    char name[16];
    // Two digits with a leading zero keep name order equal to number order: 2 gives t_m02, which
    // sorts before t_m10.
    std::snprintf(name, sizeof name, "t_m%02d", i);
    p.Exec(std::string("CREATE TABLE ") + name +
           " (id BIGINT(20) NOT NULL AUTO_INCREMENT COMMENT '主键', name VARCHAR(32), PRIMARY KEY (id))");
  }
}

}  // namespace

// The values depend on each other: the busy-database test holds connections with sleep(3), so the
// 1 s wait must run out before that sleep ends, and the 4 s read time-out must outlast it.
server::db::DbPoolSettings TestPoolSettings() {
  server::db::DbPoolSettings s;
  s.connectTimeout = std::chrono::seconds(2);
  s.readTimeout = std::chrono::seconds(4);
  s.writeTimeout = std::chrono::seconds(4);
  s.waitTimeout = std::chrono::seconds(1);
  return s;
}

// Members are destroyed in reverse order, so consolePool is released before the schemas declared
// above it.
struct DbConsole::State {
  std::unique_ptr<quillon_test::Schema> console, main, other, many, empty;
  std::shared_ptr<base::mysql::Pool> consolePool;
  std::unique_ptr<base::ctx::DefaultPermissionCodeRegistry> registry;
  std::unique_ptr<server::db::DbModule> module;
  base::http::Engine engine;
  std::unique_ptr<quillon_test::LoopbackServer> server;
  std::string logPath;
};

DbConsole::DbConsole()
    : st_(std::make_unique<State>()), secrets_(base::utils::SecretBox::DerivedFrom("managed-db-test-secret")) {}

std::unique_ptr<DbConsole> DbConsole::Start(std::string& whyNot) {
  auto opts = quillon_test::MysqlOptionsFromEnv();
  if (!opts) {
    whyNot = "MariaDB not configured (run: eval \"$(scripts/services.sh env)\")";
    return nullptr;
  }
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<DbConsole> s(new DbConsole);
  State& st = *s->st_;
  s->admin_ = *opts;
  st.console = std::make_unique<quillon_test::Schema>(*opts, "quillon_t_mdb_console");
  st.main = std::make_unique<quillon_test::Schema>(*opts, "quillon_t_mdb_main");
  st.other = std::make_unique<quillon_test::Schema>(*opts, "quillon_t_mdb_other");
  st.many = std::make_unique<quillon_test::Schema>(*opts, "quillon_t_mdb_many");
  st.empty = std::make_unique<quillon_test::Schema>(*opts, "quillon_t_mdb_empty");
  // Follows the field order of Managed; the console schema is left out because it holds the
  // module's own records.
  s->managed_ = {st.main->Name(), st.other->Name(), st.many->Name(), st.empty->Name()};

  auto schemaPool = [&](const std::string& db) {
    auto o = *opts;
    o.database = db;
    return base::mysql::Pool::Open(o);
  };
  // The pool handle is a temporary that lives until the end of the statement, long enough for the
  // fill, and is not kept.
  FillMain(*schemaPool(st.main->Name()));
  schemaPool(st.other->Name())->Exec("CREATE TABLE t_other (x INT)");
  FillMany(*schemaPool(st.many->Name()));

  st.consolePool = schemaPool(st.console->Name());
  quillon_test::RunSqlFile(*st.consolePool, "db/schema.sql");

  // The process id keeps test processes running side by side apart; a leftover file of the same
  // name is removed so that LogText shows this run only.
  st.logPath = (std::filesystem::temp_directory_path() / ("quillon-mdb-" + std::to_string(::getpid()) + ".log")).string();
  std::filesystem::remove(st.logPath);
  base::global::Log().SetOutputFile(st.logPath);

  // Must come before the CreateToken calls below, so that the tokens are made with this key.
  base::ctx::SetTokenSettings(kTokenKey, 60);
  st.registry = std::make_unique<base::ctx::DefaultPermissionCodeRegistry>(std::chrono::minutes(60));
  // Interceptors outlive any one DbConsole, so earlier ones are cleared before this instance adds
  // its own.
  base::ctx::ResetHandlerInterceptors();
  base::ctx::UseBeforeHandlerInterceptor(base::ctx::PermissionHandler(*st.registry));
  base::ctx::UseAfterHandlerInterceptor(base::ctx::LogHandler);
  // Both may do everything the database routes allow, in every project; reading only is the
  // authorization tests', a project's members only the project scope tests'.
  for (std::uint64_t id : {kAdminId, kBobId})
    st.registry->SaveCodes(id, {"db:list", "db:save", "db:del", "db:sql:read", "db:sql:write", "db:meta",
                                "db:sql:saved", "project:all"});
  s->adminToken_ = base::ctx::CreateToken(kAdminId, "admin");
  s->bobToken_ = base::ctx::CreateToken(kBobId, "bob");

  st.module = std::make_unique<server::db::DbModule>(*st.consolePool, s->secrets_, *st.registry,
                                                         TestPoolSettings());
  s->module_ = st.module.get();
  auto api = st.engine.Group("/api");
  for (const auto& t : st.module->Routes()) base::ctx::RegisterTable(api, t);

  base::http::ServerOptions so;
  so.ioThreads = 2;
  so.workerThreads = 24;
  st.server = std::make_unique<quillon_test::LoopbackServer>(st.engine, so);
  return s;
}

// The server goes first so that no request is running while the rest is taken down. Interceptors
// are cleared before the registry they were built on. The module is reset here because secrets_,
// declared after st_, would otherwise be destroyed before it.
DbConsole::~DbConsole() {
  st_->server.reset();
  base::ctx::ResetHandlerInterceptors();
  st_->module.reset();  // closes every managed pool
  st_->registry.reset();
  base::global::Log().SetOutputFd(2);
  std::filesystem::remove(st_->logPath);
}

std::uint16_t DbConsole::Port() const { return st_->server->Port(); }

Answer DbConsole::Call(const std::string& method, const std::string& path, const std::string& token,
                       const std::string& body) {
  return quillon_test::Call(st_->server->Port(), method, path, token, body);
}

// The first pair is joined with '?', later ones with '&': a=1 and b=2 on /x give /x?a=1&b=2. The
// path itself is not encoded, and an empty query leaves it unchanged.
Answer DbConsole::Get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query,
                      const std::string& token) {
  std::string target = path;
  char sep = '?';
  for (const auto& [k, v] : query) {
    target += sep;
    target += quillon_test::UrlEncode(k) + "=" + quillon_test::UrlEncode(v);
    sep = '&';
  }
  return Call("GET", target, token);
}

base::mysql::Result DbConsole::Console(const std::string& sql, const std::vector<base::mysql::Arg>& args) {
  return st_->consolePool->Exec(sql, args);
}

// Uses neither the server nor the managed pools, so a test can watch the process list or kill a
// connection while those pools are exhausted.
base::mysql::Result DbConsole::Admin(const std::string& sql, const std::vector<base::mysql::Arg>& args) {
  return st_->console->Admin().Exec(sql, args);
}

boost::json::object DbConsole::Form(const std::string& database, const std::string& name) const {
  return {{"name", name},          {"type", "mysql"},         {"host", admin_.host},
          {"port", admin_.port},   {"username", admin_.user}, {"password", admin_.password},
          {"database", database},  {"projectId", 1},          {"envId", 1},
          {"project", "proj"},     {"env", "test"}};
}

// The id is read back from t_db as the newest record for that schema. EXPECT_EQ only records a
// failure and carries on, so the throw is what stops a test when no row exists.
std::uint64_t DbConsole::Register(const std::string& database, const std::string& name) {
  Answer a = Call("POST", "/api/dbs", adminToken_, boost::json::serialize(Form(database, name)));
  EXPECT_EQ(a.Code(), 200) << a.body;
  auto r = Console("SELECT id FROM t_db WHERE `database` = ? ORDER BY id DESC LIMIT 1", {database});
  if (r.rows.empty()) throw std::runtime_error("registered database not stored: " + a.body);
  return std::stoull(*r.rows[0][0]);
}

// The password is stored exactly as given, so callers choose between sealed and plain text. The
// placeholders start with type, since the name is fixed as 'row'.
std::uint64_t DbConsole::InsertRow(const std::string& host, unsigned port, const std::string& database,
                                   const std::string& storedPassword, const std::string& type) {
  return Console("INSERT INTO t_db (name, type, host, port, network, username, password, `database`, create_time) "
                 "VALUES ('row', ?, ?, ?, 'tcp', ?, ?, ?, NOW())",
                 {type, host, port, admin_.user, storedPassword, database})
      .lastInsertId;
}

boost::json::value DbConsole::Sql(std::uint64_t dbId, const std::string& sql) {
  Answer a = Get("/api/dbs/" + std::to_string(dbId) + "/exec-sql", {{"sql", sql}}, adminToken_);
  EXPECT_EQ(a.Code(), 200) << sql << "\n" << a.body;
  return a.Data();
}

// Triggers go first, as one left by a test could still act on the deletes. Pools are closed before
// the delete because their ids are read from t_db. Rows changed in the managed schemas are not
// restored.
void DbConsole::Reset() {
  for (const char* trigger : {"t_db_no_delete", "t_db_sql_no_insert", "t_db_sql_no_update"})
    Console(std::string("DROP TRIGGER IF EXISTS ") + trigger);
  for (const auto& row : Console("SELECT id FROM t_db").rows) module_->Pools().Close(std::stoull(*row[0]));
  Console("DELETE FROM t_db");
  Console("DELETE FROM t_db_sql");
}

// Covers everything logged since Start, earlier tests of the suite included, as Reset does not
// empty the file.
std::string DbConsole::LogText() const { return quillon_test::ReadFile(st_->logPath, quillon_test::IfMissing::Fail); }

void DbApiTest::SetUpTestSuite() {
  if (!console_) console_ = DbConsole::Start(whyNot_);
}

void DbApiTest::TearDownTestSuite() { console_.reset(); }

// GTEST_SKIP returns from this function only, so a derived SetUp must check IsSkipped() before
// calling S(), which would dereference a null pointer.
void DbApiTest::SetUp() {
  if (!console_) GTEST_SKIP() << whyNot_;
  console_->Reset();
}

// gtest runs this after a skipped SetUp too, hence the check.
void DbApiTest::TearDown() {
  if (console_) console_->Reset();
}

// Throws when a row lacks the column or its value is not a string; even counts must arrive as
// text, such as "3".
std::vector<std::string> Column(const boost::json::value& data, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& row : data.at("res").as_array()) out.emplace_back(row.at(name).as_string());
  return out;
}

// Reads colNames rather than row keys, so repeated names survive: select 1 a, 2 a, 3 b gives a, a,
// b.
std::vector<std::string> Names(const boost::json::value& data) {
  std::vector<std::string> out;
  for (const auto& n : data.at("colNames").as_array()) out.emplace_back(n.as_string());
  return out;
}

}  // namespace db_test
