#pragma once
// Two (or more) real console processes on one private console schema and one Redis, with
// cluster.enable, behind Debian's nginx as a round-robin balancer started in a temporary
// directory on a free port. Tests talk to each instance directly (to pin where a request goes)
// and through the balancer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/captcha/captcha.hpp"
#include "base/utils/password.hpp"
#include "support/mysql_env.hpp"
#include "server/cluster/state_signer.hpp"
#include "base/redis/client.hpp"
#include "support/child_process.hpp"
#include "support/config_file.hpp"
#include "support/eventually.hpp"
#include "support/console_client.hpp"
#include "support/free_port.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"

namespace cluster_test {

using namespace std::chrono_literals;
using quillon_test::Answer;
namespace rds = base::redis;

// An unset variable and one set to nothing count the same: both give nullopt.
inline std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

using quillon_test::ReadFile;

// The instances' directories (configs, logs) are named quillon-cluster-*; this variable set to 1
// keeps them for a look afterwards.
inline constexpr const char* kKeepDirs = "QUILLON_CLUSTER_KEEP";

// A child process of any program; stdout and stderr go to files in `cwd`; killed when it goes.
class Child : public quillon_test::ChildProcess {
 public:
  Child(const std::string& cwd, const std::string& program, const std::vector<std::string>& args)
      : ChildProcess({.program = program,
                      .args = args,
                      .cwd = cwd,
                      .stdoutFile = cwd + "/.stdout",
                      .stderrFile = cwd + "/.stderr",
                      .env = {}}) {}
};

using quillon_test::Eventually;

inline bool PortOpen(int port) {
  const int s = quillon_test::ConnectLoopback(port);
  if (s >= 0) ::close(s);
  return s >= 0;
}

// A redis-server of the test's own (it may be stopped and started again), persisting every write
// to its append-only file so a restart keeps the shared state.
class PrivateRedis {
 public:
  // The port is picked once and reused by later starts, so instances configured with it find Redis
  // again after an outage.
  PrivateRedis() : port_(quillon_test::FreePort()) { Start(); }
  void Start() {
    // The old process must go first: plain assignment would build the new child while the old one
    // still held the port and the append-only file.
    proc_.reset();
    proc_ = std::make_unique<Child>(dir_.path(), "/usr/bin/redis-server",
                                    std::vector<std::string>{"--port", std::to_string(port_), "--bind", "127.0.0.1",
                                                             "--save", "", "--appendonly", "yes", "--appendfsync",
                                                             "always", "--dir", dir_.path()});
    if (!Eventually([this] { return PortOpen(port_); }, 10s))
      throw std::runtime_error("private redis-server did not start: " + proc_->Stderr() + proc_->Stdout());
  }
  void Stop() { proc_->Stop(); }
  int Port() const { return port_; }

 private:
  quillon_test::TempDir dir_{"quillon-cluster", kKeepDirs};
  int port_;
  std::unique_ptr<Child> proc_;
};

struct Settings {
  base::mysql::Options mysql;
  std::string redisHost;
  int redisPort = 0;
  std::string redisPassword;
};

// One console instance: its own directory, config, log and port (kept across restarts, so the
// balancer needs no change).
class Instance {
 public:
  Instance(std::string dir, int port, std::string config)
      : dir_(std::move(dir)), config_(std::move(config)), port_(port) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ + "/config.yml") << config_;
  }
  void Start() {
    std::filesystem::remove(dir_ + "/q.log");
    proc_ = std::make_unique<Child>(dir_, QUILLON_BINARY, std::vector<std::string>{});
    const bool up = Eventually(
        [this] { return ReadFile(dir_ + "/q.log").find("Listening and serving HTTP on :") != std::string::npos ||
                        !proc_->Running(); },
        30s);
    if (!up || !proc_->Running())
      throw std::runtime_error("instance did not start: " + proc_->Stderr() + "\n" + ReadFile(dir_ + "/q.log"));
  }
  void Stop() {
    if (proc_) proc_->Stop(SIGTERM);
  }
  bool Running() { return proc_ && proc_->Running(); }
  std::uint16_t Port() const { return static_cast<std::uint16_t>(port_); }
  std::string Log() const { return ReadFile(dir_ + "/q.log"); }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_, config_;
  std::unique_ptr<Child> proc_;
  int port_;
};

// nginx in front of the instances: round robin, WebSocket upgrade headers, long read time-out.
class Balancer {
 public:
  Balancer(const std::vector<int>& upstreams) : port_(quillon_test::FreePort()) {
    std::string servers;
    for (int p : upstreams)
      servers += "    server 127.0.0.1:" + std::to_string(p) + " max_fails=1 fail_timeout=2s;\n";
    const std::string d = dir_.path();
    std::string conf = (::geteuid() == 0 ? "user root;\n" : "") +
                       std::string("worker_processes 1;\npid ") + d + "/nginx.pid;\nerror_log " + d +
                       "/error.log warn;\nevents { worker_connections 512; }\nhttp {\n  access_log " + d +
                       "/access.log;\n  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d +
                       "/proxy;\n  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d +
                       "/uwsgi;\n  scgi_temp_path " + d +
                       "/scgi;\n  map $http_upgrade $connection_upgrade { default upgrade; '' close; }\n"
                       "  upstream console {\n" +
                       servers +
                       "  }\n  server {\n    listen 127.0.0.1:" + std::to_string(port_) +
                       ";\n    location / {\n      proxy_pass http://console;\n      proxy_http_version 1.1;\n"
                       "      proxy_set_header Upgrade $http_upgrade;\n"
                       "      proxy_set_header Connection $connection_upgrade;\n"
                       "      proxy_set_header Host $host;\n      proxy_read_timeout 3600s;\n"
                       "      proxy_connect_timeout 2s;\n      proxy_next_upstream error timeout;\n    }\n  }\n}\n";
    dir_.Write("nginx.conf", conf);
    proc_ = std::make_unique<Child>(d, "/usr/sbin/nginx",
                                    std::vector<std::string>{"-p", d, "-c", d + "/nginx.conf", "-g", "daemon off;"});
    if (!Eventually([this] { return PortOpen(port_) || !proc_->Running(); }, 10s) || !proc_->Running())
      throw std::runtime_error("nginx did not start: " + proc_->Stderr() + ReadFile(d + "/error.log"));
  }
  ~Balancer() {
    if (proc_) proc_->Stop(SIGQUIT);
  }
  std::uint16_t Port() const { return static_cast<std::uint16_t>(port_); }

 private:
  quillon_test::TempDir dir_{"quillon-cluster", kKeepDirs};
  int port_;
  std::unique_ptr<Child> proc_;
};

// The console database, the instances and a client of the shared Redis with the run's key prefix.
class Cluster {
 public:
  static constexpr const char* kAdmin = "clusteradmin";

  Cluster(const Settings& s, int instances, const std::string& schemaTag)
      : settings_(s),
        schema_(s.mysql, schemaTag),
        prefix_("quillon-test:" + std::to_string(::getpid()) + ":" + std::to_string(quillon_test::FreePort()) + ":") {
    auto o = s.mysql;
    o.database = schema_.Name();
    pool_ = base::mysql::Pool::Open(o);
    quillon_test::RunSqlFile(*pool_, "db/schema.sql");
    quillon_test::RunSqlFile(*pool_, "db/seed.sql");
    redis_ = std::make_unique<rds::Client>(rds::Endpoint{s.redisHost, s.redisPort, s.redisPassword, 0},
                                           rds::ClientSettings{});
    for (int i = 0; i < instances; ++i) {
      const int port = quillon_test::FreePort();
      instances_.push_back(std::make_unique<Instance>(dir_.path() + "/i" + std::to_string(i), port, Config(port)));
    }
    // The first administrator, made once by the binary's one-shot mode.
    Child admin(instances_[0]->Dir(), QUILLON_BINARY, {"--create-admin", kAdmin});
    admin.Wait(60s);
    const std::string out = admin.Stdout();
    const auto at = out.find("password: ");
    if (at == std::string::npos) throw std::runtime_error("--create-admin: " + out + admin.Stderr());
    const std::string given = out.substr(at + 10, out.find('\n', at) - at - 10);
    for (auto& i : instances_) i->Start();
    // A printed password is a first one: the administrator sets its own before anything else.
    const std::string token = Token(instances_[0]->Port(), kAdmin, given);
    adminPassword_ = "cluster-Admin-pass-1";
    const std::string body =
        boost::json::serialize(boost::json::object{{"oldPassword", given}, {"newPassword", adminPassword_}});
    Answer changed = quillon_test::Call(instances_[0]->Port(), "POST", "/api/sys/accounts/change-password", token, body);
    if (changed.Code() != 200) throw std::runtime_error("change-password: " + changed.body);
  }
  ~Cluster() {
    for (auto& i : instances_) i->Stop();
    // Leaves nothing behind in the shared Redis.
    try {
      std::uint64_t cursor = 0;
      do {
        auto page = redis_->Scan(cursor, prefix_ + "*", 1000);
        for (auto& k : page.keys) redis_->Del(k);
        cursor = page.cursor;
      } while (cursor != 0);
    } catch (...) {
    }
  }

  Instance& At(std::size_t i) { return *instances_.at(i); }
  std::size_t Size() const { return instances_.size(); }
  const std::string& Prefix() const { return prefix_; }
  rds::Client& Redis() { return *redis_; }
  const std::string& AdminPassword() const { return adminPassword_; }

  // Goes straight to the database, past the instances, so a change made here is not announced to
  // them.
  base::mysql::Result Sql(const std::string& sql, const std::vector<base::mysql::Arg>& args = {}) {
    return pool_->Exec(sql, args);
  }

  // An enabled account holding the seed's administrator role; its id.
  std::uint64_t AddAdmin(const std::string& username, const std::string& password) {
    auto id = Sql("INSERT INTO t_sys_account (username, password, status, create_time, update_time) "
                  "VALUES (?, ?, 1, NOW(), NOW())",
                  {username, base::utils::HashPassword(password)})
                  .lastInsertId;
    // Looks the role up by code, so its id need not be known. If no such role exists, nothing is
    // inserted and no error is raised.
    Sql("INSERT INTO t_sys_account_role (account_id, role_id, create_time) "
        "SELECT ?, id, NOW() FROM t_sys_role WHERE code = 'ADMIN'",
        {id});
    return id;
  }

  // A captcha issued through `port`, its answer found from the digest in the shared Redis (with
  // the instances' key) as a user reads it off the image.
  std::pair<std::string, std::string> Captcha(std::uint16_t port) {
    Answer a = quillon_test::Call(port, "GET", "/api/sys/captcha");
    if (a.Code() != 200) throw std::runtime_error("captcha: " + a.body);
    std::string cid(a.Data().at("cid").as_string());
    const std::string key = prefix_ + "captcha:" + cid;
    auto answer = server::cluster::StateSigner(kJwtKey).FindAnswer(key, redis_->Get(key), base::captcha::kDigits);
    if (!answer) throw std::runtime_error("captcha: no answer found for " + cid);
    return {cid, *answer};
  }
  static constexpr const char* kJwtKey = "cluster-test-key-0123456789abcdef";

  // Returns the answer unchecked so tests can examine refusals; Token is the variant that throws.
  Answer Login(std::uint16_t port, const std::string& user, const std::string& password,
               const std::pair<std::string, std::string>& captcha) {
    boost::json::object body{
        {"username", user}, {"password", password}, {"captcha", captcha.second}, {"cid", captcha.first}};
    return quillon_test::Call(port, "POST", "/api/sys/accounts/login", {}, boost::json::serialize(body));
  }
  std::string Token(std::uint16_t port, const std::string& user, const std::string& password) {
    // Fetches a fresh captcha each time, as one verification uses it up. Through the balancer the
    // two requests may reach different instances.
    Answer a = Login(port, user, password, Captcha(port));
    if (a.Code() != 200) throw std::runtime_error("sign-in: " + a.body);
    return std::string(a.Data().at("token").as_string());
  }

 private:
  std::string Config(int port) const {
    auto m = settings_.mysql;
    m.database = schema_.Name();
    return quillon_test::ConfigText(quillon_test::Join(
        {{"server.port=" + std::to_string(port), "jwt.key=" + std::string(kJwtKey), "jwt.expire-time=60"},
         quillon_test::MysqlSettings(m),
         {"mysql.config=charset=utf8&parseTime=true&loc=Local", "mysql.max-idle-conns=4", "mysql.max-open-conns=16",
          "redis.host=" + settings_.redisHost, "redis.port=" + std::to_string(settings_.redisPort),
          "redis.password=" + settings_.redisPassword, "redis.db=0", "cluster.enable=true",
          "cluster.key-prefix=" + prefix_, "ssh.known-hosts=./known_hosts", "log.level=info", "log.file.name=q.log"}}));
  }

  Settings settings_;
  quillon_test::TempDir dir_{"quillon-cluster", kKeepDirs};
  quillon_test::Schema schema_;
  std::string prefix_;
  std::shared_ptr<base::mysql::Pool> pool_;
  std::unique_ptr<rds::Client> redis_;
  std::vector<std::unique_ptr<Instance>> instances_;
  std::string adminPassword_;
};

// The shared test servers; nullopt (the test skips) when they are not configured.
inline std::optional<Settings> TestSettings(int redisPort = 0) {
  auto mysql = quillon_test::MysqlOptionsFromEnv();
  auto port = Env("QUILLON_REDIS_PORT");
  if (!mysql || (!port && redisPort == 0)) return std::nullopt;
  Settings s;
  s.mysql = *mysql;
  s.redisHost = redisPort ? "127.0.0.1" : Env("QUILLON_REDIS_HOST").value_or("127.0.0.1");
  s.redisPort = redisPort ? redisPort : std::stoi(*port);
  return s;
}

}  // namespace cluster_test
