/*
 * Runs the system routes in a server inside the test process, on a MariaDB schema of its own, so
 * tests can send real HTTP requests and check the rows by SQL. Start builds the schema, pool,
 * parts, routes and server in that order, and the destructor takes them down from the server
 * backwards. A test suite shares one server, while each test empties and seeds the tables again.
 * Without database settings the tests are skipped rather than failed.
 */
#include "sys/admin_fixture.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/config/config.hpp"
#include "base/ctx/token.hpp"
#include "base/global/global.hpp"
#include "base/http/http.hpp"
#include "support/loopback_server.hpp"
#include "support/mysql_env.hpp"
#include "server/initialize/parts.hpp"

namespace sys_test {

// The pool is shared with the parts. The engine lives here by value, so it outlasts the server
// built on it, which the destructor resets first.
struct AdminServer::State {
  std::unique_ptr<quillon_test::Schema> schema;
  std::shared_ptr<base::mysql::Pool> pool;
  std::unique_ptr<server::initialize::Parts> parts;
  base::http::Engine engine;
  std::unique_ptr<quillon_test::LoopbackServer> server;
  std::uint16_t port = 0;
};

namespace {

void RunScript(base::mysql::Pool& pool, const std::string& file) { quillon_test::RunSqlFile(pool, file); }

}  // namespace

// Returns null with a reason only when the database is not configured, which callers turn into a
// skip. Errors in the later steps are not caught here and reach the caller as exceptions.
std::unique_ptr<AdminServer> AdminServer::Start(std::string& whyNot) {
  auto opts = quillon_test::MysqlOptionsFromEnv();
  if (!opts) {
    whyNot = "MariaDB not configured (run: eval \"$(scripts/services.sh env)\")";
    return nullptr;
  }
  std::unique_ptr<AdminServer> s(new AdminServer);
  s->st_ = std::make_unique<State>();
  auto& st = *s->st_;
  st.schema = std::make_unique<quillon_test::Schema>(*opts, "quillon_t_sys");
  auto o = *opts;
  // The pool must open in the schema just created, so the copied options take the name the schema
  // reports, not the one passed to it.
  o.database = st.schema->Name();
  st.pool = base::mysql::Pool::Open(o);
  RunScript(*st.pool, "db/schema.sql");

  constexpr const char* kKey = "sys-test-key-0123456789abcdef-0123456789";
  // The same key and duration go into the token settings and the configuration, so tokens made by
  // SignIn and the parts agree on them.
  base::ctx::SetTokenSettings(kKey, 60);
  base::config::Config conf;
  conf.Jwt = base::config::Jwt{kKey, 60};
  st.parts = std::make_unique<server::initialize::Parts>(conf, st.pool);

  auto api = st.engine.Group("/api");
  // Routes are registered before the server is built, so no request can meet a half-filled table.
  for (const auto& t : st.parts->sys.Routes()) base::ctx::RegisterTable(api, t);

  base::http::ServerOptions so;
  so.ioThreads = 2;
  so.workerThreads = 4;
  st.server = std::make_unique<quillon_test::LoopbackServer>(st.engine, so);
  st.port = st.server->Port();
  return s;
}

// The server goes first because its handlers use the parts and the pool, and the schema last
// because the pool is connected to it. A partly built state is fine, as resetting an empty pointer
// does nothing.
AdminServer::~AdminServer() {
  if (!st_) return;
  st_->server.reset();
  st_->parts.reset();
  st_->pool.reset();
  st_->schema.reset();
}

// TRUNCATE also restarts the auto-increment ids, so a test gets the same ids whatever ran before
// it. Seeding has to come last or it would be wiped.
void AdminServer::ResetData() {
  for (const char* t : {"t_sys_account", "t_sys_role", "t_sys_resource", "t_sys_role_resource", "t_sys_account_role"})
    st_->pool->Exec(std::string("TRUNCATE TABLE ") + t);
  RunScript(*st_->pool, "db/seed.sql");
}

base::mysql::Result AdminServer::Sql(const std::string& sql, const std::vector<base::mysql::Arg>& args) {
  return st_->pool->Exec(sql, args);
}

// The id comes from the result of the insert itself. Asking in a second statement could run on
// another pooled connection, which has its own last id.
std::uint64_t AdminServer::LastInsertIdOf(const std::string& insertSql, const std::vector<base::mysql::Arg>& args) {
  return st_->pool->Exec(insertSql, args).lastInsertId;
}

// Skips the login endpoint: it checks neither a password nor that the account exists. The codes go
// into the permissions object of the running parts, under the account id.
std::string AdminServer::SignIn(std::uint64_t accountId, const std::string& username, std::vector<std::string> codes) {
  st_->parts->permissions.SaveCodes(accountId, std::move(codes));
  return base::ctx::CreateToken(accountId, username);
}

// Kept by hand: a permission code added to the routes must be added here too, or the administrator
// in the tests will be refused.
std::vector<std::string> AdminServer::AllCodes() {
  return {"account:list",        "account:add",         "account:del",          "account:saveRoles",
          "role:list",           "role:add",            "role:del",             "role:saveResources",
          "resource:list",       "resource:add",        "resource:changeStatus", "resource:delete",
          "project:save",        "project:env:save",    "project:member:add",   "project:member:del",
          "project:all",         "machine:list",        "machine:save",         "machine:del",
          "machine:status",      "machine:terminal",    "machine:file:list",    "machine:file:read",
          "machine:file:add",    "machine:file:del",    "machine:file:write",   "machine:file:upload",
          "machine:file:rm",     "machine:script:list", "machine:script:save",  "machine:script:del",
          "machine:script:run",  "db:list",             "db:save",              "db:del",
          "db:sql:read",         "db:sql:write",        "db:meta",              "db:sql:saved",
          "redis:list",          "redis:save",          "redis:del",            "redis:data:read",
          "redis:data:write"};
}

Answer AdminServer::Call(const std::string& method, const std::string& path, const std::string& token,
                         const std::string& body) {
  return quillon_test::Call(st_->port, method, path, token, body);
}

// Static, so the tests of a suite share one server; whyNot_ keeps the reason for the skip message.
std::unique_ptr<AdminServer> AdminApiTest::server_;
std::string AdminApiTest::whyNot_;

void AdminApiTest::SetUpTestSuite() {
  if (!server_) server_ = AdminServer::Start(whyNot_);
}

// Leaves the pointer null, so the next suite starts with a server and schema of its own.
void AdminApiTest::TearDownTestSuite() { server_.reset(); }

void AdminApiTest::SetUp() {
  // The skip returns from this function only, so a derived SetUp must check IsSkipped() before
  // using the server.
  if (!server_) GTEST_SKIP() << whyNot_;
  server_->ResetData();
}

}  // namespace sys_test
