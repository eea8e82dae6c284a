#pragma once
// The whole console served for real, for the tests that drive it over HTTP: a private schema on the
// test MariaDB loaded from db/schema.sql and db/seed.sql, the console's parts and route tree
// (Parts, InitRouter) with the real permission check and operation log on an in-process server at 127.0.0.1:0, the log
// written to a file, and a stand-in region-lookup service. One server per test process.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/captcha/captcha.hpp"
#include "base/config/config.hpp"
#include "base/ctx/log_handler.hpp"
#include "base/ctx/permission.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/ctx/token.hpp"
#include "base/global/global.hpp"
#include "base/http/http.hpp"
#include "base/mysql/pool.hpp"
#include "base/utils/md5.hpp"
#include "base/utils/password.hpp"
#include "support/mysql_env.hpp"
#include "support/console_client.hpp"
#include "support/loopback_server.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"
#include "server/initialize/router.hpp"
#include "server/initialize/parts.hpp"

namespace login_test {

inline constexpr const char* kJwtKey = "login-test-key-0123456789abcdef-0123456789";

using quillon_test::Answer;
using quillon_test::Call;
using quillon_test::ReadFile;

// Stand-in for the region lookup: GET /json/:ip answers what `reply` says and records the ip.
class FakeGeoip {
 public:
  FakeGeoip() {
    engine_.GET("/json/:ip", [this](base::http::Context& c) {
      std::string body;
      {
        std::lock_guard lock(mu_);
        ips_.push_back(c.Req().Param("ip") + "?" + std::string(c.Req().Query("lang").value_or("")));
        body = reply_;
      }
      c.Data(200, "application/json", body);
    });
    base::http::ServerOptions so;
    so.ioThreads = 1;
    so.workerThreads = 2;
    server_ = std::make_unique<quillon_test::LoopbackServer>(engine_, so);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  void Reply(std::string body) {
    std::lock_guard lock(mu_);
    reply_ = std::move(body);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return ips_;
  }

 private:
  base::http::Engine engine_;
  std::unique_ptr<quillon_test::LoopbackServer> server_;
  std::mutex mu_;
  std::string reply_ = R"({"status":"success","regionName":"广东","city":"深圳"})";
  std::vector<std::string> ips_;
};


// The console's known-hosts file in a suite that reaches the test sshd: a private copy of its keys
// (accept-new writes to it, the shared file stays as it is), one per suite `name` in the process.
inline std::string KnownHostsCopy(const std::string& name) {
  static quillon_test::TempDir dir;
  return dir.File(name + ".known_hosts");
}

// Points the console's SSH settings at that copy, made afresh from the test sshd's keys.
inline void UseKnownHostsCopy(base::config::Config& c, const std::string& name, const std::string& policy) {
  const std::string path = KnownHostsCopy(name);
  if (const auto& e = quillon_test::SshEnvFromEnv(); e && !e->knownHosts.empty()) {
    std::error_code ec;
    std::filesystem::copy_file(e->knownHosts, path, std::filesystem::copy_options::overwrite_existing, ec);
  }
  c.Ssh.KnownHosts = path;
  c.Ssh.HostKeyPolicy = policy;
}

class ConsoleServer {
 public:
  // nullptr (and the reason) when MariaDB is not configured.
  // `configure` adjusts the published configuration (e.g. the known-hosts file of the machine
  // tests) before the parts are built.
  static std::unique_ptr<ConsoleServer> Start(const std::string& schemaPrefix, std::string& whyNot,
                                              server::sys::SysModule::SignInTuning signIn = {},
                                              const std::function<void(base::config::Config&)>& configure = {}) {
    auto opts = quillon_test::MysqlOptionsFromEnv();
    if (!opts) {
      whyNot = "MariaDB not configured (run: eval \"$(scripts/services.sh env)\")";
      return nullptr;
    }
    std::unique_ptr<ConsoleServer> s(new ConsoleServer);
    s->admin_ = *opts;
    s->schema_ = std::make_unique<quillon_test::Schema>(*opts, schemaPrefix);
    auto o = *opts;
    o.database = s->schema_->Name();
    s->pool_ = base::mysql::Pool::Open(o);
    s->RunScript("db/schema.sql");
    s->RunScript("db/seed.sql");

    s->geoip_ = std::make_unique<FakeGeoip>();
    // The configuration can be published once per process; the parts are built from this
    // server's own copy, so a second server of the process gets its own settings.
    base::config::Config c;
    c.Server = base::config::Server{};
    c.Jwt = base::config::Jwt{kJwtKey, 60};
    c.Geoip.Url = s->geoip_->Url();
    if (configure) configure(c);
    try {
      base::config::SetConf(c);
    } catch (const std::logic_error&) {
    }

    s->logPath_ = (std::filesystem::temp_directory_path() / ("quillon-login-" + std::to_string(::getpid()) + ".log")).string();
    std::filesystem::remove(s->logPath_);
    base::global::Log().SetOutputFile(s->logPath_);

    base::ctx::SetTokenSettings(kJwtKey, 60);
    s->conf_ = c;
    s->parts_ = std::make_unique<server::initialize::Parts>(s->conf_, s->pool_, std::move(signIn));
    s->engine_ = server::initialize::InitRouter(*s->parts_);
    base::http::ServerOptions so;
    so.ioThreads = 2;
    so.workerThreads = 8;
    s->server_ = std::make_unique<quillon_test::LoopbackServer>(*s->engine_, so);
    return s;
  }

  ~ConsoleServer() {
    server_.reset();
    engine_.reset();
    parts_.reset();
    base::global::Log().SetOutputFd(2);
    std::filesystem::remove(logPath_);
    pool_.reset();
    schema_.reset();
  }

  std::uint16_t Port() const { return server_->Port(); }
  const std::string& SchemaName() const { return schema_->Name(); }
  const base::mysql::Options& AdminOptions() const { return admin_; }
  FakeGeoip& Geoip() { return *geoip_; }
  server::initialize::Parts& P() { return *parts_; }
  // Tokens as sign-in leaves them: the account's codes saved, a token made.
  std::string SignedIn(std::uint64_t accountId, const std::string& username, std::vector<std::string> codes) {
    parts_->permissions.SaveCodes(accountId, std::move(codes));
    return base::ctx::CreateToken(accountId, username);
  }
  // Sign-in bookkeeping queued so far has finished.
  void WaitBackground() { parts_->background.WaitIdle(); }
  std::string LogText() const { return ReadFile(logPath_, quillon_test::IfMissing::Fail); }

  Answer Call(const std::string& method, const std::string& path, const std::string& token = {},
              const std::string& body = {}) {
    return quillon_test::Call(Port(), method, path, token, body);
  }

  base::mysql::Result Sql(const std::string& sql, const std::vector<base::mysql::Arg>& args = {}) {
    return pool_->Exec(sql, args);
  }

  // Empties every table and loads the seed again.
  void ResetData() {
    for (const char* t : {"t_sys_account", "t_sys_role", "t_sys_resource", "t_sys_role_resource",
                          "t_sys_account_role", "t_project", "t_project_env", "t_project_member", "t_machine",
                          "t_machine_file", "t_machine_script"}) {
      pool_->Exec(std::string("TRUNCATE TABLE ") + t);
    }
    RunScript("db/seed.sql");
  }

  // An account row with the given stored password text; its id.
  std::uint64_t AddAccount(const std::string& username, const std::string& storedPassword, int status = 1) {
    return Sql("INSERT INTO t_sys_account (username, password, status, create_time, update_time) "
               "VALUES (?, ?, ?, NOW(), NOW())",
               {username, storedPassword, status})
        .lastInsertId;
  }
  // Links the account to the seed's administrator role.
  void GrantAdmin(std::uint64_t accountId) {
    Sql("INSERT INTO t_sys_account_role (account_id, role_id, create_time) "
        "SELECT ?, id, NOW() FROM t_sys_role WHERE code = 'ADMIN'",
        {accountId});
  }
  std::string StoredPassword(std::uint64_t accountId) {
    auto r = Sql("SELECT password FROM t_sys_account WHERE id = ?", {accountId});
    return r.rows.empty() ? std::string() : r.rows[0][0].value_or("");
  }

  // A fresh captcha and its answer, read from the store as a user reads the image.
  std::pair<std::string, std::string> Captcha() {
    Answer a = Call("GET", "/api/sys/captcha");
    if (a.Code() != 200) throw std::runtime_error("captcha: " + a.body);
    std::string cid(a.Data().at("cid").as_string());
    auto answer = parts_->captchas.Peek(cid);
    if (!answer) throw std::runtime_error("captcha answer not stored");
    return {cid, *answer};
  }

  Answer Login(const std::string& username, const std::string& password) {
    auto [cid, answer] = Captcha();
    boost::json::object body{{"username", username}, {"password", password}, {"captcha", answer}, {"cid", cid}};
    return Call("POST", "/api/sys/accounts/login", {}, boost::json::serialize(body));
  }
  // The token of a successful sign-in; fails the test otherwise.
  std::string Token(const std::string& username, const std::string& password) {
    Answer a = Login(username, password);
    EXPECT_EQ(a.Code(), 200) << a.body;
    if (a.Code() != 200) return {};
    return std::string(a.Data().at("token").as_string());
  }

 private:
  ConsoleServer() = default;

  void RunScript(const std::string& file) { quillon_test::RunSqlFile(*pool_, file); }

  base::mysql::Options admin_;
  std::unique_ptr<quillon_test::Schema> schema_;
  std::shared_ptr<base::mysql::Pool> pool_;
  std::unique_ptr<FakeGeoip> geoip_;
  std::string logPath_;
  base::config::Config conf_;
  std::unique_ptr<server::initialize::Parts> parts_;
  std::unique_ptr<base::http::Engine> engine_;
  std::unique_ptr<quillon_test::LoopbackServer> server_;
};

// One console per test process; every test starts from the seed. A Tag with a static
// SignIn() tunes sign-in's password pool and limiter; one with a static Configure(Config&)
// adjusts the configuration.
template <class Tag>
class ConsoleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (server_) return;
    std::function<void(base::config::Config&)> configure;
    if constexpr (requires(base::config::Config& c) { Tag::Configure(c); }) configure = [](base::config::Config& c) { Tag::Configure(c); };
    if constexpr (requires { Tag::SignIn(); }) server_ = ConsoleServer::Start(Tag::kSchemaPrefix, whyNot_, Tag::SignIn(), configure);
    else server_ = ConsoleServer::Start(Tag::kSchemaPrefix, whyNot_, {}, configure);
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << whyNot_;
    server_->WaitBackground();
    server_->ResetData();
  }
  static ConsoleServer& S() { return *server_; }

  static inline std::unique_ptr<ConsoleServer> server_;
  static inline std::string whyNot_;
};

}  // namespace login_test
