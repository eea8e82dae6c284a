#include "sys/admin_fixture.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/ctx/log_handler.hpp"
#include "base/ctx/permission.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/ctx/token.hpp"
#include "base/global/db.hpp"
#include "base/global/global.hpp"
#include "base/http/http.hpp"
#include "mysql/mysql_env.hpp"
#include "server/sys/routers/account_router.hpp"
#include "server/sys/routers/resource_router.hpp"
#include "server/sys/routers/role_router.hpp"

namespace sys_test {

std::int64_t Answer::Code() const {
  if (!json.is_object() || !json.as_object().contains("code")) return -1;
  return json.at("code").to_number<std::int64_t>();
}
std::string Answer::Msg() const {
  if (!json.is_object() || !json.as_object().contains("msg")) return {};
  return std::string(json.at("msg").as_string());
}
const boost::json::value& Answer::Data() const {
  static const boost::json::value null;
  if (!json.is_object() || !json.as_object().contains("data")) return null;
  return json.at("data");
}

LogCapture::LogCapture() : f_(std::tmpfile()) {
  if (!f_) throw std::runtime_error("tmpfile failed");
  base::global::Log().SetOutputFd(fileno(f_));
}

LogCapture::~LogCapture() {
  base::global::Log().SetOutputFd(2);
  std::fclose(f_);
}

std::string LogCapture::Text() const {
  std::string out;
  char buf[4096];
  off_t off = 0;
  ssize_t n;
  while ((n = pread(fileno(f_), buf, sizeof buf, off)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> SplitSqlScript(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (l.starts_with("--")) continue;
    cur += line;
    cur += '\n';
    while (!l.empty() && (l.back() == ' ' || l.back() == '\r')) l.remove_suffix(1);
    if (l.ends_with(";")) {
      out.push_back(cur);
      cur.clear();
    }
  }
  if (cur.find_first_not_of(" \n\t") != std::string::npos) out.push_back(cur);
  return out;
}

struct AdminServer::State {
  std::unique_ptr<quillon_test::Schema> schema;
  std::shared_ptr<base::mysql::Pool> pool;
  base::http::Engine engine;
  std::unique_ptr<base::http::Server> server;
  std::thread serving;
  std::uint16_t port = 0;
};

namespace {

void RunScript(base::mysql::Pool& pool, const std::string& file) {
  // Session variables of the seed need one connection throughout.
  auto conn = pool.Acquire();
  for (const auto& stmt : SplitSqlScript(ReadFile(std::string(QUILLON_SOURCE_DIR) + "/" + file))) conn.Exec(stmt);
}

size_t CollectBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

}  // namespace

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
  o.database = st.schema->Name();
  st.pool = base::mysql::Pool::Open(o);
  RunScript(*st.pool, "db/schema.sql");
  base::global::SetDb(st.pool);

  base::ctx::SetTokenSettings("sys-test-key-0123456789abcdef", 60);
  base::ctx::ResetHandlerInterceptors();
  base::ctx::UseBeforeHandlerInterceptor(base::ctx::PermissionHandler);
  base::ctx::UseAfterHandlerInterceptor(base::ctx::LogHandler);

  auto api = st.engine.Group("/api");
  server::sys::routers::InitAccountRouter(api);
  server::sys::routers::InitResourceRouter(api);
  server::sys::routers::InitRoleRouter(api);

  base::http::ServerOptions so;
  so.ioThreads = 2;
  so.workerThreads = 4;
  st.server = std::make_unique<base::http::Server>(st.engine, so);
  st.server->Listen("127.0.0.1:0");
  st.port = st.server->Port();
  st.serving = std::thread([&st] { st.server->Serve(); });
  return s;
}

AdminServer::~AdminServer() {
  if (!st_) return;
  if (st_->server) st_->server->Stop(1);
  if (st_->serving.joinable()) st_->serving.join();
  base::ctx::ResetHandlerInterceptors();
  base::global::SetDb(nullptr);
  st_->pool.reset();
  st_->schema.reset();
}

void AdminServer::ResetData() {
  for (const char* t : {"t_sys_account", "t_sys_role", "t_sys_resource", "t_sys_role_resource", "t_sys_account_role"})
    st_->pool->Exec(std::string("TRUNCATE TABLE ") + t);
  RunScript(*st_->pool, "db/seed.sql");
}

base::mysql::Result AdminServer::Sql(const std::string& sql, const std::vector<base::mysql::Arg>& args) {
  return st_->pool->Exec(sql, args);
}

std::uint64_t AdminServer::LastInsertIdOf(const std::string& insertSql, const std::vector<base::mysql::Arg>& args) {
  return st_->pool->Exec(insertSql, args).lastInsertId;
}

std::string AdminServer::SignIn(std::uint64_t accountId, const std::string& username, std::vector<std::string> codes) {
  base::ctx::SavePermissionCodes(accountId, std::move(codes));
  return base::ctx::CreateToken(accountId, username);
}

std::vector<std::string> AdminServer::AllCodes() {
  return {"account:add",        "account:del",         "account:saveRoles",   "resource:add",
          "resource:changeStatus", "resource:delete",  "role:add",            "role:del",
          "role:saveResources", "project:save",        "project:env:save",    "project:member:add",
          "project:member:del", "machine:terminal",    "machine:file:add",    "machine:file:del",
          "machine:file:write", "machine:file:upload", "machine:file:rm",     "machine:script:save",
          "machine:script:del", "machine:script:run"};
}

Answer AdminServer::Call(const std::string& method, const std::string& path, const std::string& token,
                         const std::string& body) {
  Answer a;
  CURL* c = curl_easy_init();
  if (!c) throw std::runtime_error("curl_easy_init failed");
  std::string url = "http://127.0.0.1:" + std::to_string(st_->port) + path;
  curl_slist* headers = nullptr;
  if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: " + token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 20000L);
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) throw std::runtime_error(std::string("request failed: ") + curl_easy_strerror(rc));
  boost::system::error_code ec;
  a.json = boost::json::parse(a.body, ec);
  if (ec) a.json = nullptr;
  return a;
}

std::unique_ptr<AdminServer> AdminApiTest::server_;
std::string AdminApiTest::whyNot_;

void AdminApiTest::SetUpTestSuite() {
  if (!server_) server_ = AdminServer::Start(whyNot_);
}

void AdminApiTest::TearDownTestSuite() { server_.reset(); }

void AdminApiTest::SetUp() {
  if (!server_) GTEST_SKIP() << whyNot_;
  server_->ResetData();
}

}  // namespace sys_test
