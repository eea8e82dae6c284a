// What operators rely on, against the real binary: /healthz, /readyz, /metrics, secrets from the
// environment, --check, --version and SIGHUP reopening the log file.
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "support/mysql_env.hpp"
#include "base/mysql/pool.hpp"
#include "server/initialize/check.hpp"
#include "server/initialize/ready_probe.hpp"
#include "starter/process.hpp"
#include "support/config_file.hpp"
#include "support/console_client.hpp"

namespace {

using namespace std::chrono_literals;
using starter_test::Process;
using starter_test::Request;
using starter_test::TempDir;

// Start leaves the running process, its log path, its start line and its port in the members, and
// the tests work from those. Most tests share the configured database; those that check or change
// the tables create a schema of their own.
class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = starter_test::TestMysql();
    if (!m) GTEST_SKIP() << "QUILLON_MYSQL_PORT is not set (run scripts/services.sh start and eval its env)";
    mysql_ = *m;
    // May stay empty even when the test is not skipped, so the tests that create a schema assert
    // it before they dereference it.
    admin_ = quillon_test::MysqlOptionsFromEnv();
  }

  // The sample with this test's database, a file log (q.log) and `extra` settings.
  std::string Config(const std::string& db, const std::string& password, const quillon_test::ConfigSettings& extra = {},
                     const std::string& jwtKey = "file-key-0123456789abcdef0123456789") const {
    return quillon_test::ConfigText(quillon_test::Join(
        {{"jwt.key=" + jwtKey, "jwt.expire-time=60", "mysql.config=charset=utf8mb4&loc=Local", "log.level=info",
          "log.file.name=q.log"},
         quillon_test::MysqlSettings(mysql_.host, mysql_.port, db, mysql_.user, password),
         extra}));
  }

  // Returns once the server has logged that it listens. ASSERT_TRUE can stand only in a function
  // returning void, so the results go into members instead of a return value.
  void Start(TempDir& dir, const std::string& config, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    dir.Write("config.yml", config);
    logPath_ = dir.path() + "/q.log";
    // The assignment destroys the previous Process after the new one has started. A test that
    // calls Start twice therefore signals the first server and waits for its exit beforehand.
    proc_ = std::make_unique<Process>(dir.path(), std::vector<std::string>{}, env);
    auto line = starter_test::WaitForLine(logPath_, "Listening and serving HTTP on ", *proc_);
    ASSERT_TRUE(line) << "stderr: " << proc_->Stderr() << "\nlog: " << starter_test::ReadFile(logPath_);
    startLine_ = *line;
    // The last colon is the one before the port, also for IPv6: a line with "[::1]:41234" gives
    // 41234, where the first colon would give nonsense. stoi stops at the first character that is
    // not a digit.
    port_ = std::stoi(line->substr(line->rfind(':') + 1));
  }

  starter_test::MysqlEnv mysql_;
  std::optional<base::mysql::Options> admin_;
  std::unique_ptr<Process> proc_;
  std::string logPath_, startLine_;
  int port_ = 0;
};

// Asks `ip`:`port` (IPv4 or IPv6) for /healthz: the status, or 0 when the connection is refused.
int HealthOn(const std::string& ip, int port) {
  // Large enough and suitably aligned for both address families. v4 and v6 are two views of the
  // same bytes, and the branch that parses the text fills in the family, the port and the length.
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    ADD_FAILURE() << "not an address: " << ip;
    // Neither a status nor the 0 of a refused connection, so a mistyped address cannot pass for a
    // refusal.
    return -1;
  }
  int s = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Bounds each recv at 10 seconds. When a server accepts and then stays silent, recv returns -1,
  // the loop ends and the test goes on instead of hanging.
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(s);
    // 0 should mean that nothing listens on that address. Any other connect error, such as an
    // unreachable network, also returns 0 but fails the test here, so it does not count as proof
    // of a refusal.
    EXPECT_EQ(err, ECONNREFUSED) << ip << ": " << std::strerror(err);
    return 0;
  }
  // "Connection: close" makes the server end the connection after its answer. The loop below
  // relies on that, as it reads until recv returns 0.
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(s);
  return starter_test::ParseResponse(raw).status;
}

// An IPv4 address of this machine outside 127.0.0.0/8, if it has one.
std::optional<std::string> NonLoopbackIpv4() {
  // Takes the first address that fits. nullopt covers both a failed query and a machine with
  // nothing but loopback, and the caller then leaves out the extra address.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // ifa_addr is null for an interface that has no address, so that test has to come before
    // sa_family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP))
      continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    // Copies the text into a string, because both the buffer and the list are gone by the time the
    // function returns.
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// Creating the socket is not enough: it can succeed while ::1 is not configured. The bind settles
// it, and since the port in the zeroed address is 0, the kernel picks a free one and no clash can
// spoil the answer.
bool HasIpv6Loopback() {
  int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

constexpr const char* kMetricsToken = "scrape-token-0123456789abcdef-0123456789";

// Gives a whole header line with its line end, because Request takes its last argument as raw
// header text.
std::string Bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

TEST_F(OpsTest, HealthReadinessAndMetricsPages) {
  TempDir dir;
  // A fresh process counts from zero, which is why the exact totals below hold. A further request
  // to one of these routes in this test would change them.
  Start(dir, Config(mysql_.db, mysql_.password, {std::string("server.metrics-token=") + kMetricsToken}));

  auto health = Request(port_, "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  EXPECT_EQ(health.Header("cache-control"), "no-store");
  auto ready = Request(port_, "GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, R"({"status":"ok"})");

  // An API route by its pattern with its envelope code (no token: 501 in a 200 answer), and a
  // path matching no route: neither the sent ids nor the unknown path become labels.
  EXPECT_EQ(Request(port_, "GET", "/api/sys/accounts/987654/roles").status, 200);
  EXPECT_EQ(Request(port_, "GET", "/api/sys/accounts/987654/roles").status, 200);
  EXPECT_EQ(Request(port_, "GET", "/secret-path-xyz").status, 404);

  auto page = Request(port_, "GET", "/metrics", Bearer(kMetricsToken));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& m = page.body;
  EXPECT_NE(m.find(R"(quillon_http_requests_total{method="GET",route="/api/sys/accounts/:id/roles",code="501"} 2)"),
            std::string::npos)
      << m;
  // An unmatched request is counted with an empty method as well as the fixed route name, so
  // neither part of what a client sends there can add new label values.
  EXPECT_NE(m.find(R"(quillon_http_requests_total{method="GET",route="/healthz",code="200"} 1)"), std::string::npos);
  EXPECT_NE(m.find(R"(quillon_http_requests_total{method="",route="unmatched",code="404"} 1)"), std::string::npos);
  EXPECT_NE(m.find(R"(quillon_http_request_duration_seconds_count{method="GET",route="/readyz"} 1)"), std::string::npos);
  EXPECT_EQ(m.find("987654"), std::string::npos);
  EXPECT_EQ(m.find("secret-path"), std::string::npos);
  // The leading newline used in the search ties each name to the start of a line, so a mention in
  // a # comment line does not count. The last two names end in a blank and no number, because
  // memory and open files vary from run to run.
  for (const char* gauge : {"quillon_terminals_open 0", "quillon_ssh_connections 0", "quillon_ssh_sessions_open 0",
                            "quillon_db_pools 0", "quillon_db_pool_connections_busy 0", "quillon_redis_clients 0",
                            "quillon_worker_queue_length 0", "process_resident_memory_bytes ", "process_open_fds "})
    EXPECT_NE(m.find(std::string("\n") + gauge), std::string::npos) << gauge;
  // Every sample line is name{labels} value or name value.
  const std::regex sample(R"(^[a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-z_]+="[^"\n]*",?)*\})? [-+0-9.eE]+(Inf)?$)");
  // Blank lines and lines starting with # are left out; what remains must match the pattern from
  // end to end.
  std::istringstream lines(m);
  for (std::string l; std::getline(lines, l);)
    if (!l.empty() && l[0] != '#') {
      EXPECT_TRUE(std::regex_match(l, sample)) << l;
    }

  // None of these is an operation: the log holds no entry for them, nor the token.
  const std::string log = starter_test::ReadFile(logPath_);
  for (const char* path : {"/healthz", "/readyz", "/metrics", kMetricsToken}) {
    EXPECT_EQ(log.find(path), std::string::npos) << path;
  }
}

// On the main port the page needs the token: without one set it is a path of no route; with one,
// every request without that token gets 401.
TEST_F(OpsTest, MetricsOnTheMainPortNeedTheToken) {
  {
    TempDir dir;
    Start(dir, Config(mysql_.db, mysql_.password));
    // The answer for a path that surely has no route serves as the model. With the name swapped,
    // the body for /metrics must equal it, so a client cannot tell that the page exists but is
    // switched off.
    auto unmatched = Request(port_, "GET", "/metricz");
    ASSERT_EQ(unmatched.status, 404);
    for (const std::string& headers : {std::string(), Bearer(kMetricsToken)}) {
      auto page = Request(port_, "GET", "/metrics", headers);
      EXPECT_EQ(page.status, 404) << headers;
      EXPECT_EQ(page.body, std::regex_replace(unmatched.body, std::regex("metricz"), "metrics")) << headers;
    }
    // The first server must be gone before the second Start replaces proc_.
    proc_->Signal(SIGTERM);
    ASSERT_TRUE(proc_->Wait(15s));
  }
  TempDir dir;
  Start(dir, Config(mysql_.db, mysql_.password, {std::string("server.metrics-token=") + kMetricsToken}));
  const std::string token = kMetricsToken;
  // The order of the cases matters: the seven that expect 401 come first, because the successful
  // ones then look for a total of exactly 7.
  struct Case {
    std::string headers;
    int status;
  } cases[] = {
      {"", 401},
      {Bearer("wrong-token-0123456789abcdef-0123456789"), 401},
      {Bearer(token.substr(0, token.size() - 1)), 401},
      {Bearer(token + "x"), 401},
      {Bearer(""), 401},
      {"Authorization: Basic " + token + "\r\n", 401},
      {"Authorization: " + token + "\r\n", 401},
      {Bearer(token), 200},
      {"Authorization: bearer " + token + "\r\n", 200},  // the scheme's letter case does not matter
  };
  for (const auto& tc : cases) {
    auto page = Request(port_, "GET", "/metrics", tc.headers);
    EXPECT_EQ(page.status, tc.status) << tc.headers;
    if (tc.status == 401) {
      EXPECT_EQ(page.Header("www-authenticate"), "Bearer") << tc.headers;
      // The metric names begin with this prefix, so its absence shows that a refused answer
      // carries none of the page.
      EXPECT_EQ(page.body.find("quillon_"), std::string::npos) << tc.headers;
    } else {
      // Seven refused requests went before, so the first accepted page shows 7. The second
      // accepted page shows 7 as well, because the request between them was answered 200 and is
      // counted under another code. Adding a 401 case means raising this number.
      EXPECT_NE(page.body.find(R"(quillon_http_requests_total{method="GET",route="/metrics",code="401"} 7)"),
                std::string::npos)
          << page.body;
    }
  }
  EXPECT_EQ(starter_test::ReadFile(logPath_).find(token), std::string::npos);
}

TEST_F(OpsTest, MetricsOffLeavesNoPage) {
  TempDir dir;
  // The token is both configured and sent, so the 404 below can come only from
  // server.metrics=false, which outweighs it.
  Start(dir, Config(mysql_.db, mysql_.password, {"server.metrics=false", std::string("server.metrics-token=") + kMetricsToken}));
  EXPECT_EQ(Request(port_, "GET", "/metrics", Bearer(kMetricsToken)).status, 404);
  EXPECT_EQ(Request(port_, "GET", "/healthz").status, 200);
}

// On a listener of its own, /metrics leaves the main port and still counts the main routes.
TEST_F(OpsTest, MetricsOnAnAddressOfTheirOwn) {
  TempDir dir;
  Start(dir, Config(mysql_.db, mysql_.password, {"server.metrics-address=127.0.0.1:0"}));
  auto line = starter_test::WaitForLine(logPath_, "Serving metrics on 127.0.0.1:0 (port ", *proc_);
  ASSERT_TRUE(line);
  // Port 0 lets the kernel choose, so the real port is read from the log. The 6 skips the length
  // of "(port ", and stoi stops at what follows the digits: "(port 40123" gives 40123.
  const int metricsPort = std::stoi(line->substr(line->rfind("(port ") + 6));
  EXPECT_EQ(Request(port_, "GET", "/metrics").status, 404);  // no metrics-token: not on the main port
  EXPECT_EQ(Request(port_, "GET", "/no-such-page").status, 404);
  EXPECT_EQ(Request(port_, "GET", "/healthz").status, 200);
  auto page = Request(metricsPort, "GET", "/metrics");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(R"(quillon_http_requests_total{method="",route="unmatched",code="404"} 1)"), std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find(R"(quillon_http_requests_total{method="GET",route="/healthz",code="200"} 1)"), std::string::npos);
  // The second listener does not carry the main routes, so a health probe has to go to the main
  // port.
  EXPECT_EQ(Request(metricsPort, "GET", "/healthz").status, 404);  // only the page there
  proc_->Signal(SIGTERM);
  auto st = proc_->Wait(15s);
  ASSERT_TRUE(st);
  EXPECT_EQ(WEXITSTATUS(*st), 0);
}

// With server.address the server accepts on that address only; 127.0.0.2 is loopback on Linux but
// another address.
TEST_F(OpsTest, ListensOnTheConfiguredAddressOnly) {
  // shown is how the start line writes the address, with brackets for IPv6; accepts must answer
  // /healthz with 200, and each address in refuses must turn the connection down.
  struct Case {
    std::string address, shown, accepts;
    std::vector<std::string> refuses;
  };
  std::vector<Case> cases = {{"127.0.0.1", "127.0.0.1:", "127.0.0.1", {"127.0.0.2"}}};
  if (auto other = NonLoopbackIpv4()) cases[0].refuses.push_back(*other);
  if (HasIpv6Loopback()) {
    cases[0].refuses.push_back("::1");
    cases.push_back({"::1", "[::1]:", "::1", {"127.0.0.1"}});
  }
  for (const auto& tc : cases) {
    TempDir dir;
    Start(dir, Config(mysql_.db, mysql_.password, {"server.address=" + tc.address}));
    EXPECT_NE(startLine_.find("Listening and serving HTTP on " + tc.shown + std::to_string(port_)), std::string::npos)
        << startLine_;
    EXPECT_EQ(HealthOn(tc.accepts, port_), 200) << tc.address;
    for (const auto& ip : tc.refuses) EXPECT_EQ(HealthOn(ip, port_), 0) << tc.address << " answered on " << ip;
    proc_->Signal(SIGTERM);
    ASSERT_TRUE(proc_->Wait(15s));
  }
}

// Unknown keys: a warning each at start and in --check; --strict makes them fail the check.
TEST_F(OpsTest, UnknownKeysAreWarningsUnlessStrict) {
  ASSERT_TRUE(admin_);
  // --check looks at the tables too, so it gets a complete schema here. The unknown keys are then
  // the one thing that decides between exit code 0 and 1.
  quillon_test::Schema schema(*admin_, "quillon_check_keys");
  auto o = *admin_;
  o.database = schema.Name();
  quillon_test::RunSqlFile(*base::mysql::Pool::Open(o), "db/schema.sql");

  TempDir dir;
  // No setting can name an unknown key: the typos go into the sample's text.
  const std::string typos = quillon_test::AddLines(
      quillon_test::AddLines(Config(schema.Name(), mysql_.password), "server", "  adress: 127.0.0.1\n"), "geoip",
      "  uri: x\n");
  dir.Write("config.yml", typos);
  // The same file runs twice. Without --strict the two typos are WARN lines and the exit code is
  // 0; with it they become FAIL lines, the summary counts 2 problems and the code is 1.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> lines;
  } cases[] = {
      {{"--check"}, 0, {"WARN 未知的配置项 server.adress\n", "WARN 未知的配置项 geoip.uri\n", "检查通过\n"}},
      {{"--check", "--strict"}, 1,
       {"FAIL 未知的配置项 server.adress\n", "FAIL 未知的配置项 geoip.uri\n", "检查未通过: 2 个问题\n"}},
  };
  for (const auto& tc : cases) {
    auto r = starter_test::RunBinary(dir.path(), tc.args);
    EXPECT_EQ(r.code, tc.code) << r.out << r.err;
    for (const auto& line : tc.lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << "in:\n" << r.out;
  }
  // The correctly spelled server.address must pass even with --strict, which shows that the
  // failures above came from the misspelled names.
  dir.Write("config.yml", Config(schema.Name(), mysql_.password, {"server.address=127.0.0.1"}));
  auto clean = starter_test::RunBinary(dir.path(), {"--check", "--strict"});
  EXPECT_EQ(clean.code, 0) << clean.out;
  EXPECT_EQ(clean.out.find("未知的配置项"), std::string::npos) << clean.out;
  // A bad address is a config error for --check as for the start.
  dir.Write("config.yml", Config(schema.Name(), mysql_.password, {"server.address=localhost"}));
  auto bad = starter_test::RunBinary(dir.path(), {"--check"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.out.find("FAIL config.yml之 [server.address] 必须是 IPv4 或 IPv6 地址"), std::string::npos) << bad.out;
  // Without --check this is an ordinary start. The same error ends it with code 1, now on stderr
  // and without the FAIL mark.
  auto refused = starter_test::RunBinary(dir.path(), {});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("config.yml之 [server.address] 必须是 IPv4 或 IPv6 地址"), std::string::npos) << refused.err;

  TempDir run;
  // Start itself asserts that the server gets as far as listening, so this also proves that
  // unknown keys do not stop a normal start.
  Start(run, typos);
  const std::string log = starter_test::ReadFile(logPath_);
  for (const char* key : {"server.adress", "geoip.uri"})
    EXPECT_NE(log.find(std::string("未知的配置项 ") + key), std::string::npos) << key << "\n" << log;
}

// Secrets from the environment win over the file; the log names the variables, never the values.
TEST_F(OpsTest, SecretsFromTheEnvironment) {
  TempDir dir;
  // These three values differ from each other and from those in the file, so finding one in the
  // log would show just which secret was written there.
  const std::string jwt = "env-jwt-key-0123456789-abcdef-0123456789";
  const std::string crypto = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
  const std::string metrics = "env-metrics-token-0123456789-abcdef-0123";
  // The file's password is wrong and its key empty: start-up works only with the environment's.
  Start(dir, Config(mysql_.db, "wrong-file-password", {}, ""),
        {{"QUILLON_JWT_KEY", jwt},
         {"QUILLON_CRYPTO_KEY", crypto},
         {"QUILLON_MYSQL_PASSWORD", mysql_.password},
         {"QUILLON_METRICS_TOKEN", metrics}});
  // The file sets no metrics token, so a 200 here proves that the one from the environment both
  // switched the page on and was compared with the request.
  EXPECT_EQ(Request(port_, "GET", "/metrics", Bearer(metrics)).status, 200);
  const std::string log = starter_test::ReadFile(logPath_);
  for (const char* name : {"QUILLON_JWT_KEY", "QUILLON_CRYPTO_KEY", "QUILLON_MYSQL_PASSWORD", "QUILLON_METRICS_TOKEN"})
    EXPECT_NE(log.find(std::string("配置取自环境变量 ") + name), std::string::npos) << name << "\n" << log;
  EXPECT_EQ(log.find(jwt), std::string::npos);
  EXPECT_EQ(log.find(crypto), std::string::npos);
  EXPECT_EQ(log.find(metrics), std::string::npos);
  // A search for an empty string succeeds at position 0 and never gives npos, so with an empty
  // password the check would fail without anything having been logged.
  if (!mysql_.password.empty()) {
    EXPECT_EQ(log.find(mysql_.password), std::string::npos);
  }
  // crypto.key is set, so no warning about a key derived from jwt.key.
  EXPECT_EQ(log.find("crypto.key"), std::string::npos);
  EXPECT_EQ(Request(port_, "GET", "/readyz").status, 200);
}

TEST_F(OpsTest, SighupReopensTheLogFile) {
  TempDir dir;
  Start(dir, Config(mysql_.db, mysql_.password));
  // Renaming does not disturb the open file: the server keeps writing to what is now q.log.1, and
  // nothing exists under the old name until it reopens the log.
  std::filesystem::rename(logPath_, logPath_ + ".1");
  proc_->Signal(SIGHUP);
  // The message is looked for under the old name, so finding it proves that a new file was created
  // there and is being written to.
  ASSERT_TRUE(starter_test::WaitForLine(logPath_, "已重新打开日志文件", *proc_, 10s)) << proc_->Stderr();
  EXPECT_TRUE(proc_->Running());
  // A second rotation works the same; the process still serves.
  std::filesystem::rename(logPath_, logPath_ + ".2");
  proc_->Signal(SIGHUP);
  // The message of the first reopening moved away with q.log.2, so the one found here must come
  // from the second signal.
  ASSERT_TRUE(starter_test::WaitForLine(logPath_, "已重新打开日志文件", *proc_, 10s));
  EXPECT_EQ(Request(port_, "GET", "/healthz").status, 200);
  EXPECT_NE(starter_test::ReadFile(logPath_ + ".1").find("Listening and serving HTTP"), std::string::npos);
  proc_->Signal(SIGTERM);
  auto st = proc_->Wait(15s);
  ASSERT_TRUE(st);
  EXPECT_EQ(WEXITSTATUS(*st), 0);
}

// A plain TEST without the fixture and with no config.yml in the directory: --version has to
// answer with neither a database nor a configuration.
TEST(OpsVersion, PrintsTheVersion) {
  TempDir dir;
  auto r = starter_test::RunBinary(dir.path(), {"--version"});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(quillon \d+\.\d+\.\d+\n)"))) << r.out;
}

// The tables of the schema file as --check expects them.
TEST(OpsCheck, SchemaTablesAndColumnsComeFromTheSchemaFile) {
  const auto tables = server::initialize::TablesOfSchema(server::initialize::kConsoleSchemaSql);
  // Must stop the test when it fails, as the lines below index tables[0] and take the front of its
  // columns.
  ASSERT_GE(tables.size(), 10u);
  EXPECT_EQ(tables[0].name, "t_sys_account");
  EXPECT_EQ(tables[0].columns.front(), "id");
  EXPECT_NE(std::find(tables[0].columns.begin(), tables[0].columns.end(), "last_login_time"), tables[0].columns.end());
  for (const auto& t : tables)
    for (const auto& c : t.columns) EXPECT_TRUE(std::regex_match(c, std::regex("[a-z_0-9]+"))) << t.name << "." << c;

  // Holds the constructs that could mislead the parser: tables inside both kinds of comment,
  // lower-case keywords, a comma and brackets within quotes, the word KEY in a column comment, the
  // comma of DECIMAL(10,2), and key and constraint entries that are not columns. What is left is a
  // with id, note and d, and b with c1.
  const auto parsed = server::initialize::TablesOfSchema(
      "-- CREATE TABLE `not_me` (`x` INT);\n"
      "create table if not exists `a` (\n  `id` INT, `note` VARCHAR(9) DEFAULT 'x, (y)' COMMENT 'KEY `z`',\n"
      "  `d` DECIMAL(10,2),\n  PRIMARY KEY (`id`), UNIQUE KEY `u` (`note`), KEY `k` (`d`)\n) ENGINE=InnoDB;\n"
      "/* CREATE TABLE nope (y INT) */ CREATE TABLE b (c1 INT, CONSTRAINT fk FOREIGN KEY (c1) REFERENCES a (id));");
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].name, "a");
  EXPECT_EQ(parsed[0].columns, (std::vector<std::string>{"id", "note", "d"}));
  EXPECT_EQ(parsed[1].name, "b");
  EXPECT_EQ(parsed[1].columns, std::vector<std::string>{"c1"});
}

TEST_F(OpsTest, CheckFindsMissingTablesAndColumns) {
  ASSERT_TRUE(admin_);
  // The test drops a table and two columns, so it must not run on the shared database.
  quillon_test::Schema schema(*admin_, "quillon_check");
  auto o = *admin_;
  o.database = schema.Name();
  auto pool = base::mysql::Pool::Open(o);
  quillon_test::RunSqlFile(*pool, "db/schema.sql");

  TempDir dir;
  dir.Write("config.yml", Config(schema.Name(), mysql_.password));
  auto good = starter_test::RunBinary(dir.path(), {"--check"});
  EXPECT_EQ(good.code, 0) << good.out << good.err;
  EXPECT_NE(good.out.find("ok   表 t_sys_account ("), std::string::npos) << good.out;
  EXPECT_TRUE(good.out.ends_with("检查通过\n")) << good.out;
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/q.log"));  // the check creates no log file

  pool->Exec("DROP TABLE t_redis");
  pool->Exec("ALTER TABLE t_machine DROP COLUMN modifier, DROP COLUMN name");
  auto bad = starter_test::RunBinary(dir.path(), {"-e", dir.path() + "/config.yml", "--check"});
  EXPECT_EQ(bad.code, 1) << bad.out;
  EXPECT_NE(bad.out.find("FAIL 缺少表 t_redis"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("FAIL 表 t_machine 缺少列: modifier, name"), std::string::npos) << bad.out;
  // One missing table is one problem, and the two missing columns of t_machine are reported
  // together as another, which makes 2 and not 3.
  EXPECT_NE(bad.out.find("检查未通过: 2 个问题"), std::string::npos) << bad.out;

  // A wrong password fails the check without showing it; so does a config that does not validate.
  dir.Write("config.yml", Config(schema.Name(), "not-the-password-42"));
  auto denied = starter_test::RunBinary(dir.path(), {"--check"});
  EXPECT_EQ(denied.code, 1);
  EXPECT_NE(denied.out.find("FAIL 连接mysql失败!"), std::string::npos) << denied.out;
  EXPECT_EQ((denied.out + denied.err).find("not-the-password-42"), std::string::npos);
  // jwt.key is not set here, and the message about it shows that --check applies the validation of
  // the configuration too.
  dir.Write("config.yml", quillon_test::ConfigText({"server.port=1", "jwt.expire-time=5"}));
  auto invalid = starter_test::RunBinary(dir.path(), {"--check"});
  EXPECT_EQ(invalid.code, 1);
  EXPECT_NE(invalid.out.find("config.yml之 [jwt.key] 不能为空"), std::string::npos) << invalid.out;
}

// A server that accepts connections and never says a word: the MySQL greeting never comes.
class SilentServer {
 public:
  // This class never calls accept. The kernel completes the connection for a listening socket by
  // itself, so a client gets connected and then waits for a greeting.
  SilentServer() {
    fd_ = quillon_test::ListenLoopback(&port_);
  }
  ~SilentServer() { ::close(fd_); }
  unsigned Port() const { return static_cast<unsigned>(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(OpsReady, ADatabaseThatIsDownOrHangsIsNotReadyWithinTheTimeOut) {
  base::mysql::Options o;
  o.host = "127.0.0.1";
  o.user = "nobody";
  o.password = "secret-pw-77";
  o.database = "x";
  // Deliberately far above the 10 seconds allowed at the end, so the test fails if the probe were
  // to use this value as it stands.
  o.connectTimeout = std::chrono::seconds(30);  // the probe's own time-out replaces these
  // Declared outside both inner blocks, so it outlives each probe that is given a reference to it.
  base::utils::PeriodicTasks tasks;

  o.port = quillon_test::FreePort();  // nothing listens there
  {
    server::initialize::ReadyProbe probe(o, tasks);
    // Check returns an empty string when the database is ready and otherwise a short reason. The
    // exact comparison also shows that neither host, user nor password slips into it.
    EXPECT_EQ(probe.Check(), "database unreachable");
  }

  SilentServer silent;
  o.port = silent.Port();
  // The clock is read again after the block below has closed, so the measured time includes the
  // probe's destructor and not just the two calls to Check.
  const auto start = std::chrono::steady_clock::now();
  {
    server::initialize::ReadyProbe probe(o, tasks, std::chrono::milliseconds(300));
    EXPECT_EQ(probe.Check(), "database ping timed out");
    // A second probe while the first ping still hangs waits for that ping, not for a new one:
    // it sees the time-out or that ping's end, whichever comes first.
    EXPECT_NE(probe.Check(), "");
  }
  // The hung ping ended by the probe's own time-outs, not the 30 s asked for above.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// The node's own status decides on a Galera node; a plain server has no such rows.
TEST(OpsReady, AGaleraNodeServesOnlyWhenReadyAndSynced) {
  // The cases fix the order of the decisions. Without wsrep_on set to ON the other rows do not
  // matter; then wsrep_ready is judged, and the sync state last. That is why "no ready row", which
  // lacks the state as well, answers "not ready" and not "not synced".
  struct Case {
    const char* name;
    server::initialize::NodeStatus status;
    std::string reason;
  } cases[] = {
      {"server without wsrep", {}, ""},
      {"server built with wsrep, not in a cluster", {{"wsrep_on", "OFF"}, {"wsrep_ready", "OFF"}}, ""},
      {"synced", {{"wsrep_on", "ON"}, {"wsrep_local_state_comment", "Synced"}, {"wsrep_ready", "ON"}}, ""},
      {"lost quorum", {{"wsrep_on", "ON"}, {"wsrep_local_state_comment", "Initialized"}, {"wsrep_ready", "OFF"}},
       "database node not ready"},
      {"ready off though synced", {{"wsrep_on", "ON"}, {"wsrep_local_state_comment", "Synced"}, {"wsrep_ready", "OFF"}},
       "database node not ready"},
      {"joining",
       {{"wsrep_on", "ON"}, {"wsrep_local_state_comment", "Joining: receiving State Transfer"}, {"wsrep_ready", "ON"}},
       "database node not synced"},
      {"donor", {{"wsrep_on", "ON"}, {"wsrep_local_state_comment", "Donor/Desynced"}, {"wsrep_ready", "ON"}},
       "database node not synced"},
      {"no state row", {{"wsrep_on", "ON"}, {"wsrep_ready", "ON"}}, "database node not synced"},
      {"no ready row", {{"wsrep_on", "ON"}}, "database node not ready"},
  };
  for (const auto& c : cases) {
    std::string detail;
    EXPECT_EQ(server::initialize::NodeNotReadyReason(c.status, &detail), c.reason) << c.name;
    if (!c.reason.empty()) {
      // Whichever reason is returned, the detail must mention wsrep_ready, so it gives more than
      // the row that led to the refusal.
      EXPECT_NE(detail.find("wsrep_ready"), std::string::npos) << c.name;
    }
  }
}

// The second call shows that a probe can be asked again after a successful ping and still reports
// ready.
TEST(OpsReady, APlainServerThatAnswersIsReady) {
  QUILLON_REQUIRE_MYSQL(o);
  base::utils::PeriodicTasks tasks;
  server::initialize::ReadyProbe probe(o, tasks);
  EXPECT_EQ(probe.Check(), "");
  EXPECT_EQ(probe.Check(), "");
}

}  // namespace
