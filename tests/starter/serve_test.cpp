// The real binary started against the test MariaDB: routing fixtures, static files, cross-origin
// headers, TLS, the start-up line and an orderly stop on SIGTERM.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <regex>

#include "starter/process.hpp"
#include "support/config_file.hpp"
#include "support/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using starter_test::Process;
using starter_test::Request;
using starter_test::TempDir;

using quillon_test::ConfigSettings;
using quillon_test::ConfigText;
using quillon_test::Join;

// The key is 36 bytes long, above the 32-byte minimum that start-up enforces, so these settings
// get past the secret checks.
const ConfigSettings kJwt60 = {"jwt.key=test-key-0123456789abcdef-0123456789", "jwt.expire-time=60"};
// Used by the tests that run the binary to a failing end. The expiry must still be non-zero,
// because start-up rejects 0 before it reaches the failure under test.
const ConfigSettings kJwt1 = {"jwt.key=test-key-0123456789abcdef-0123456789", "jwt.expire-time=1"};
// Takes index 0 of server.static, so a test that joins more directories continues at index 1. The
// root is relative to the process's working directory, which is the test's TempDir.
const ConfigSettings kOneStatic = {"server.static[0].relative-path=/static", "server.static[0].root=./www"};

// Holds one server process per test. Start writes the config, launches the binary and fills
// logPath_, startLine_ and port_; requests and StopAndExpectCleanExit are only meaningful after it
// has succeeded.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = starter_test::TestMysql();
    // A skip in SetUp also keeps the test body from running, so the tests can rely on mysql_ being
    // filled in.
    if (!m) GTEST_SKIP() << "QUILLON_MYSQL_PORT is not set (run scripts/services.sh start and eval its env)";
    mysql_ = *m;
  }

  // Reads mysql_ at each call, so a test that wants other credentials has to change mysql_ before
  // it builds its config text.
  ConfigSettings MysqlSection() const {
    return Join({quillon_test::MysqlSettings(mysql_.host, mysql_.port, mysql_.db, mysql_.user, mysql_.password),
                 {"mysql.config=charset=utf8&parseTime=true&loc=Local", "mysql.max-idle-conns=2",
                  "mysql.max-open-conns=4"}});
  }

  // Starts the binary in `dir` with the given server and extra settings; waits for the start-up line.
  void Start(TempDir& dir, const ConfigSettings& server, const ConfigSettings& extra = {"app.name=ops", "app.version=1.0"}) {
    dir.Write("config.yml", ConfigText(Join({server, kJwt60, MysqlSection(), extra,
                                             {"log.level=info", "log.file.name=q.log"}})));
    // The log file name in the config is relative and the process runs in dir, so the log lands
    // here.
    logPath_ = dir.path() + "/q.log";
    proc_ = std::make_unique<Process>(dir.path(), std::vector<std::string>{});
    // Gives nullopt on a timeout and also as soon as the process is gone, so a server that dies
    // early fails here at once, with its stderr and log in the message.
    auto line = starter_test::WaitForLine(logPath_, "Listening and serving HTTP on :", *proc_);
    // A fatal assertion in a helper returns only from the helper. Callers therefore wrap Start in
    // ASSERT_NO_FATAL_FAILURE, or they would go on with port_ still 0.
    ASSERT_TRUE(line) << "no start-up line; stderr: " << proc_->Stderr() << "\nlog: " << starter_test::ReadFile(logPath_);
    startLine_ = *line;
    // The port is taken from the log line, so the config need not fix one. The last colon is the
    // right one because the timestamp has colons too: "... HTTP on :40123" gives 40123.
    port_ = std::stoi(startLine_.substr(startLine_.rfind(':') + 1));
  }

  // SIGTERM ends the process with status 0.
  void StopAndExpectCleanExit() {
    proc_->Signal(SIGTERM);
    // Wait yields the raw wait status, which has to be taken apart with the W* macros. An empty
    // result means the process outlived the limit.
    auto st = proc_->Wait(15s);
    ASSERT_TRUE(st) << "still running 15 s after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*st)) << "ended by signal " << WTERMSIG(*st);
    EXPECT_EQ(WEXITSTATUS(*st), 0) << proc_->Stderr();
  }

  starter_test::MysqlEnv mysql_;
  std::unique_ptr<Process> proc_;
  std::string logPath_, startLine_;
  int port_ = 0;
};

// Names are in lower case because ParseResponse lowers them before storing. Values are compared
// whole, so their order and spacing count.
const char* const kCorsHeaders[][2] = {
    {"access-control-allow-origin", "*"},
    {"access-control-allow-methods", "POST, GET, OPTIONS, PUT, DELETE, UPDATE"},
    {"access-control-allow-headers", "*"},
    {"access-control-expose-headers",
     "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Cache-Control, Content-Language, "
     "Content-Type"},
    {"access-control-allow-credentials", "true"},
};

TEST_F(ServeTest, UnmatchedRoutesStaticFilesAndOrderlyStop) {
  TempDir d;
  d.Write("www/a.txt", "static A");
  d.Write("www/index.html", "<html>index</html>");
  d.Write("assets/a.txt", "assets A");
  ASSERT_NO_FATAL_FAILURE(Start(d, Join({kOneStatic,
                                         {"server.static[1].relative-path=/assets", "server.static[1].root=./assets",
                                          "server.static-file[0].relative-path=/",
                                          "server.static-file[0].filepath=./www/index.html"}})));
  // The "[ops:1.0]- " part comes from the default app.name and app.version in Start. The source
  // line number is matched loosely, so edits to web_server.cpp do not break the test.
  EXPECT_TRUE(std::regex_match(
      startLine_, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[INFO\] \[base/starter/web_server\.cpp:\d+\] : )"
                             R"(\[ops:1\.0\]- Listening and serving HTTP on :\d+$)")))
      << startLine_;
  auto log = starter_test::ReadFile(logPath_);
  EXPECT_NE(log.find("[INFO] [base/starter/connect_mysql.cpp:"), std::string::npos) << log;
  EXPECT_NE(log.find(" : 连接mysql [" + mysql_.host + ":" + mysql_.port + "]\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(mysql_.password), std::string::npos);

  struct Case {
    const char* method;
    const char* target;
    const char* body;
  } notFound[] = {
      {"GET", "/api/nothing", R"({"code":404,"msg":"not found 'GET:/api/nothing'"})"},
      {"GET", "/api/nothing?x=1", R"({"code":404,"msg":"not found 'GET:/api/nothing'"})"},
      {"POST", "/x", R"({"code":404,"msg":"not found 'POST:/x'"})"},
      {"OPTIONS", "/api/x", R"({"code":404,"msg":"not found 'OPTIONS:/api/x'"})"},  // cors off: routed
      {"GET", "/api/%E4%B8%AD", R"({"code":404,"msg":"not found 'GET:/api/中'"})"},
      // Decoded bytes that are not text (an overlong '.', a lone surrogate, a cut character, a raw
      // byte) are shown escaped: the answer stays valid UTF-8.
      {"GET", "/api/%c0%ae", R"({"code":404,"msg":"not found 'GET:/api/%c0%ae'"})"},
      {"GET", "/api/%ED%A0%80", R"({"code":404,"msg":"not found 'GET:/api/%ED%A0%80'"})"},
      {"GET", "/api/%E4%B8", R"({"code":404,"msg":"not found 'GET:/api/%E4%B8'"})"},
      {"GET", "/api/\xff", R"({"code":404,"msg":"not found 'GET:/api/%FF'"})"},
  };
  for (const auto& c : notFound) {
    // The POST states its empty body explicitly; the other methods send no length.
    auto r = Request(port_, c.method, c.target, std::string(c.method) == "POST" ? "Content-Length: 0\r\n" : "");
    EXPECT_EQ(r.status, 404) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    // rfind with position 0 is a prefix test, so parameters such as a charset may follow the media
    // type.
    EXPECT_EQ(r.Header("content-type").rfind("application/json", 0), 0u) << c.target;
    EXPECT_FALSE(r.Has("access-control-allow-origin"));
  }

  // Static directories in file order, and the single file.
  auto a = Request(port_, "GET", "/static/a.txt");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "static A");
  EXPECT_EQ(Request(port_, "GET", "/assets/a.txt").body, "assets A");
  auto idx = Request(port_, "GET", "/");
  EXPECT_EQ(idx.status, 200);
  EXPECT_EQ(idx.body, "<html>index</html>");
  EXPECT_EQ(Request(port_, "GET", "/static/missing.txt").status, 404);

  StopAndExpectCleanExit();
  // Read only after the process has ended, so the last log line is already in the file.
  EXPECT_NE(starter_test::ReadFile(logPath_).find("HTTP服务已停止"), std::string::npos);
}

TEST_F(ServeTest, SigtermLetsAnAnswerInProgressFinish) {
  TempDir d;
  // 24 MiB, of which the first loop reads only a small part, so most of the answer is still to be
  // received when SIGTERM is sent.
  const std::string big(24 << 20, 'b');
  d.Write("www/big.bin", big);
  ASSERT_NO_FATAL_FAILURE(Start(d, kOneStatic));
  int s = starter_test::ConnectLocal(port_);
  std::string req = "GET /static/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[65536];
  // Each recv adds at most 65536 bytes, so the loop ends with between 100000 and 165535 bytes in
  // raw.
  while (raw.size() < 100000) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    raw.append(buf, static_cast<size_t>(n));
  }
  // Sent directly, not through StopAndExpectCleanExit: that would wait for the exit while nobody
  // reads the rest of the answer.
  proc_->Signal(SIGTERM);
  // New connections are refused once the server stops accepting.
  EXPECT_TRUE(quillon_test::Eventually(
      [&] {
        // ConnectLocal throws when the connection fails, which is the outcome wanted here. A
        // connection that still succeeds is closed and the poll tries again, for up to 2 s.
        try {
          ::close(starter_test::ConnectLocal(port_));
          return false;
        } catch (const std::exception&) {
          return true;
        }
      },
      2s));
  for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(s);
  // ParseResponse cuts the body to Content-Length but never pads it, so a truncated answer stays
  // short and fails the size check below.
  auto r = starter_test::ParseResponse(raw);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), big.size());
  auto st = proc_->Wait(15s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
}

TEST_F(ServeTest, CorsCoversRoutesAndTheNotFoundAnswerButNotStaticFiles) {
  TempDir d;
  d.Write("www/a.txt", "static A");
  ASSERT_NO_FATAL_FAILURE(
      Start(d, Join({{"server.cors=true"}, kOneStatic})));

  // With cors on, OPTIONS gets 204 on each of these paths, whether or not a route exists. With it
  // off, the same method gets the ordinary 404 answer.
  for (const char* target : {"/api/anything", "/not/a/route", "/static/a.txt"}) {
    auto pre = Request(port_, "OPTIONS", target);
    EXPECT_EQ(pre.status, 204) << target;
    EXPECT_EQ(pre.body, "") << target;
    for (auto& h : kCorsHeaders) EXPECT_EQ(pre.Header(h[0]), h[1]) << target << " " << h[0];
  }
  auto nf = Request(port_, "GET", "/api/nothing");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, R"({"code":404,"msg":"not found 'GET:/api/nothing'"})");
  for (auto& h : kCorsHeaders) EXPECT_EQ(nf.Header(h[0]), h[1]) << h[0];

  // An API route (the captcha needs no token) answers through the envelope with the headers.
  auto api = Request(port_, "GET", "/api/sys/captcha");
  EXPECT_EQ(api.status, 200);
  EXPECT_EQ(api.body.rfind(R"({"code":200,)", 0), 0u) << api.body.substr(0, 100);
  for (auto& h : kCorsHeaders) EXPECT_EQ(api.Header(h[0]), h[1]) << h[0];

  // The same path whose OPTIONS answer carried the headers above: a plain GET of the file does
  // not.
  auto st = Request(port_, "GET", "/static/a.txt");
  EXPECT_EQ(st.status, 200);
  EXPECT_FALSE(st.Has("access-control-allow-origin"));
  StopAndExpectCleanExit();
}

TEST_F(ServeTest, StartLineWithoutAppSectionAndATakenPort) {
  TempDir d;
  // Picked up front because the second server must be given the very same number.
  int port = starter_test::FreePort();
  // The empty third argument drops app.name and app.version, so the message has no
  // "[name:version]- " prefix.
  ASSERT_NO_FATAL_FAILURE(Start(d, {"server.port=" + std::to_string(port)}, {}));
  std::string want = " : Listening and serving HTTP on :" + std::to_string(port);
  EXPECT_TRUE(startLine_.ends_with(want)) << startLine_;
  EXPECT_EQ(startLine_.find("]- "), std::string::npos);

  // A second server on the same port logs the failure at error level and ends non-zero.
  TempDir d2;
  // No log file is configured here, so the second server's log lines arrive on stderr, where the
  // checks below look for them.
  d2.Write("config.yml", ConfigText(Join({{"server.port=" + std::to_string(port)}, kJwt1, MysqlSection()})));
  auto r = starter_test::RunBinary(d2.path(), {});
  EXPECT_TRUE(r.exited);
  EXPECT_NE(r.code, 0);
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\[ERROR\] \[base/starter/web_server\.cpp:\d+\] : .+)"))) << r.err;
  EXPECT_EQ(r.err.find("Listening and serving"), std::string::npos) << r.err;

  StopAndExpectCleanExit();
}

TEST_F(ServeTest, UnknownModeStopsStartUp) {
  TempDir d;
  // No setting takes a value the decoder refuses: the bad line goes into the sample's text.
  const std::string text =
      quillon_test::AddLines(ConfigText(Join({kJwt1, MysqlSection()})), "server", "  model: production\n");
  const auto line = std::count(text.begin(), text.begin() + text.find("  model: production"), '\n') + 1;
  d.Write("config.yml", text);
  auto r = starter_test::RunBinary(d.path(), {});
  EXPECT_TRUE(r.exited);
  EXPECT_NE(r.code, 0);
  // Refused as the file is read, before the database is opened.
  EXPECT_EQ(r.err, "读取配置文件[" + d.path() + "/config.yml]失败: 无法解析 [" + d.path() +
                       "/config.yml] -- line " + std::to_string(line) + ", column 10: server.model: cannot decode \"production\" as one of debug, "
                       "release, test\n");
}

TEST_F(ServeTest, WrongPasswordPanicsWithoutShowingIt) {
  TempDir d;
  // Must come before MysqlSection() is called. The prefix guarantees a password that differs from
  // the real one.
  mysql_.password = "wrong-" + mysql_.password;
  d.Write("config.yml", ConfigText(Join({kJwt1, MysqlSection()})));
  auto r = starter_test::RunBinary(d.path(), {});
  EXPECT_NE(r.code, 0);
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\[PANIC\] \[base/starter/connect_mysql\.cpp:\d+\] : 连接mysql失败! \[.*Access denied.*\]\n$)")))
      << r.err;
  EXPECT_EQ(r.err.find(mysql_.password), std::string::npos);
}

// One HTTPS request with OpenSSL; returns the raw answer, or "" when the handshake fails.
std::string HttpsGet(int port, const std::string& target) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // a self-signed test certificate
  int s = starter_test::ConnectLocal(port);
  SSL* ssl = SSL_new(ctx);
  // SSL_free does not close a descriptor attached this way, so the socket is closed separately
  // below.
  SSL_set_fd(ssl, s);
  std::string raw;
  if (SSL_connect(ssl) == 1) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    char buf[4096];
    // SSL_read returns 0 or less both at the end of the stream and on an error, and either one
    // ends the loop.
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
  }
  SSL_free(ssl);
  ::close(s);
  SSL_CTX_free(ctx);
  return raw;
}

TEST_F(ServeTest, TlsEnabledSpeaksHttpsOnly) {
  TempDir d;
  // -nodes leaves the key unencrypted, so the server needs no passphrase to load it. Both files go
  // into the TempDir, where the relative paths in the config find them.
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
                    "-days 1 -keyout " + d.path() + "/k.pem -out " + d.path() + "/c.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl could not make a test certificate";
  ASSERT_NO_FATAL_FAILURE(
      Start(d, {"server.tls.enable=true", "server.tls.key-file=./k.pem", "server.tls.cert-file=./c.pem"}));
  auto raw = HttpsGet(port_, "/api/nothing");
  ASSERT_FALSE(raw.empty());
  auto r = starter_test::ParseResponse(raw);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"code":404,"msg":"not found 'GET:/api/nothing'"})");
  // Plain HTTP on the same port gets no HTTP answer.
  std::string plain;
  // Request throws when it cannot connect or when the reply has no complete header block, and
  // plain then stays empty. The check below rejects only 404, the status this path gives over
  // HTTPS.
  try {
    plain = std::to_string(Request(port_, "GET", "/api/nothing").status);
  } catch (const std::exception&) {
  }
  EXPECT_NE(plain, "404");
  StopAndExpectCleanExit();
}

TEST_F(ServeTest, TlsSectionPresentButDisabledServesPlainHttp) {
  TempDir d;
  // The key file is never created and no certificate is named, so start-up succeeds only if a
  // disabled section's files are not required.
  ASSERT_NO_FATAL_FAILURE(Start(d, {"server.tls.enable=false", "server.tls.key-file=./none.pem"}));
  EXPECT_EQ(Request(port_, "GET", "/api/nothing").status, 404);
  StopAndExpectCleanExit();
}

}  // namespace
