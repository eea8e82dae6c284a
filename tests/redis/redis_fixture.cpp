/*
 * Runs the Redis routes inside the test process and gives tests three ways in: HTTP calls with a
 * signed-in account's token, SQL on the console's own schema, and the module itself. Starting goes
 * from the bottom up, from schema and pool through module and routes to the server, and teardown
 * goes the other way. Account, permission codes and interceptors are shared by the whole process,
 * while everything else belongs to one console. The test base class keeps a console for a suite
 * and clears its records before each test.
 */
#include "redis/redis_fixture.hpp"

#include <unistd.h>

#include <thread>

#include "base/ctx/log_handler.hpp"
#include "base/ctx/permission.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/ctx/token.hpp"
#include "base/http/http.hpp"
#include "base/utils/secret.hpp"
#include "support/loopback_server.hpp"
#include "support/mysql_env.hpp"

namespace redis_test {

namespace {

// The codes are saved under this id and the token is made for it. Both must use the same id, or
// the permission check would find no codes for the caller.
constexpr std::uint64_t kAccountId = 7;
constexpr const char* kAccountName = "redisadmin";

// The permission check and the operation log are process-wide lists: set them up once for every
// console of the process.
struct Auth {
  base::ctx::DefaultPermissionCodeRegistry registry{std::chrono::minutes(60)};
  std::string token;
  // The settings come before `CreateToken`, which depends on them. The reset drops interceptors
  // registered earlier in the process, so the permission check and the log run once per request.
  Auth() {
    base::ctx::SetTokenSettings("redis-test-key-0123456789abcdef", 60);
    base::ctx::ResetHandlerInterceptors();
    base::ctx::UseBeforeHandlerInterceptor(base::ctx::PermissionHandler(registry));
    base::ctx::UseAfterHandlerInterceptor(base::ctx::LogHandler);
    // Every code of the Redis routes, in every project; which route demands which is the
    // authorization tests', a project's members only the project scope tests'.
    registry.SaveCodes(kAccountId,
                       {"redis:list", "redis:save", "redis:del", "redis:data:read", "redis:data:write", "project:all"});
    token = base::ctx::CreateToken(kAccountId, kAccountName);
  }
};

// A function-local static is built on the first call and lives until the process exits, so a
// second console reuses the same registry and token instead of registering the interceptors again.
Auth& SharedAuth() {
  static Auth auth;
  return auth;
}

}  // namespace

// Members that others refer to are declared first. Members are destroyed in reverse order, so the
// engine, for one, outlives the server that runs on it.
struct Console::State {
  Servers redis;
  std::unique_ptr<quillon_test::Schema> schema;
  std::shared_ptr<base::mysql::Pool> pool;
  base::utils::SecretBox secrets = base::utils::SecretBox::DerivedFrom("redis-test-secret");
  std::unique_ptr<server::redis::RedisModule> module;
  base::http::Engine engine;
  std::unique_ptr<quillon_test::LoopbackServer> server;
  std::uint16_t port = 0;
};

std::unique_ptr<Console> Console::Start(std::string& whyNot,
                                        base::redis::ClientSettings settings) {
  auto opts = quillon_test::MysqlOptionsFromEnv();
  auto redis = ServersFromEnv();
  // Both are checked before anything is created, so a skipped run leaves no schema behind.
  if (!opts || !redis) {
    whyNot = "MariaDB or Redis not configured (run: eval \"$(scripts/services.sh env)\")";
    return nullptr;
  }
  // The constructor is private, which `std::make_unique` cannot reach, hence the plain `new`.
  std::unique_ptr<Console> c(new Console);
  c->st_ = std::make_unique<State>();
  auto& st = *c->st_;
  st.redis = *redis;
  st.schema = std::make_unique<quillon_test::Schema>(*opts, "quillon_t_redis");
  auto o = *opts;
  // The pool opens on a copy of the options that names the new schema, so unqualified names such
  // as t_redis resolve there.
  o.database = st.schema->Name();
  st.pool = base::mysql::Pool::Open(o);
  quillon_test::RunSqlFile(*st.pool, "db/schema.sql");
  // Called for its side effect: token settings and interceptors must be in place before the server
  // takes requests.
  SharedAuth();

  st.module = std::make_unique<server::redis::RedisModule>(*st.pool, st.secrets, SharedAuth().registry, settings);
  auto api = st.engine.Group("/api");
  for (const auto& t : st.module->Routes()) base::ctx::RegisterTable(api, t);

  base::http::ServerOptions so;
  so.ioThreads = 2;
  so.workerThreads = 24;
  st.server = std::make_unique<quillon_test::LoopbackServer>(st.engine, so);
  st.port = st.server->Port();
  return c;
}

// The server goes first, so no request can reach the module while it is taken apart. The module
// holds on to the pool and goes before it, and the schema is dropped once its connections are
// gone. `st_` is null if `Start` threw before creating the state.
Console::~Console() {
  if (!st_) return;
  st_->server.reset();
  st_->module.reset();
  st_->pool.reset();
  st_->schema.reset();
}

server::redis::RedisModule& Console::Module() { return *st_->module; }
const Servers& Console::Redis() const { return st_->redis; }

base::mysql::Result Console::Sql(const std::string& sql, const std::vector<base::mysql::Arg>& args) {
  return st_->pool->Exec(sql, args);
}

std::string Console::OpenStored(const std::string& stored) const { return st_->secrets.Open(stored); }

Answer Console::Call(const std::string& method, const std::string& path, const std::string& body) {
  return CallAs(Token(), method, path, body);
}

Answer Console::CallAs(const std::string& token, const std::string& method, const std::string& path,
                       const std::string& body) {
  return quillon_test::Call(st_->port, method, path, token, body);
}

const std::string& Console::Token() const { return SharedAuth().token; }

std::uint64_t Console::AddRedis(const std::string& host, int db, const std::string& password, std::uint64_t projectId,
                                std::uint64_t envId) {
  boost::json::object body{{"host", host}, {"db", db}, {"projectId", projectId}, {"envId", envId},
                           {"project", "p" + std::to_string(projectId)}, {"env", "e" + std::to_string(envId)}};
  if (!password.empty()) body["password"] = password;
  Answer a = Call("POST", "/api/redis", boost::json::serialize(body));
  EXPECT_EQ(a.Code(), 200) << a.body;
  if (a.Code() != 200) return 0;
  // The id is looked up by host and database number, which the save rules keep unique, so at most
  // one row matches.
  auto r = Sql("SELECT id FROM t_redis WHERE host = ? AND db = ?", {host, db});
  return r.rows.empty() ? 0 : std::stoull(r.rows[0][0].value());
}

std::unique_ptr<Console> RedisApiTest::console_;
std::string RedisApiTest::whyNot_;

// The static console belongs to the base class, so derived suites share the variable. Each suite's
// teardown empties it, and the next suite starts a fresh one.
void RedisApiTest::SetUpTestSuite() {
  if (!console_) console_ = Console::Start(whyNot_);
}

void RedisApiTest::TearDownTestSuite() { console_.reset(); }

void RedisApiTest::SetUp() {
  // Skipping in `SetUp` returns at once and keeps the test body from running, so `C()` is never
  // dereferenced without a console.
  if (!console_) GTEST_SKIP() << whyNot_;
  // Deleting through the service closes each record's client as well.
  for (const auto& row : console_->Sql("SELECT id FROM t_redis").rows)
    console_->Module().Service().Delete(std::stoull(row[0].value()));
  console_->Sql("TRUNCATE TABLE t_redis");
}

// The process id keeps test runs that share a server from deleting each other's keys.
std::string KeyPrefix() { return "quillon-test:redis:" + std::to_string(::getpid()) + ":"; }

// SCAN answers the next cursor and a page of keys. A page may be empty while more follow, so only
// the cursor "0" ends the loop. SCAN may also repeat a key, and a second DEL of it simply removes
// nothing.
void CleanKeys(RawRedis& r) {
  std::string cursor = "0";
  do {
    Reply page = r.Must({"SCAN", cursor, "MATCH", KeyPrefix() + "*", "COUNT", "1000"});
    cursor = page.elements.at(0).str;
    for (const auto& k : page.elements.at(1).elements) r.Must({"DEL", k.str});
  } while (cursor != "0");
}

std::string Url(const std::string& path, const std::string& key) {
  return path + "?key=" + quillon_test::UrlEncode(key);
}

}  // namespace redis_test
