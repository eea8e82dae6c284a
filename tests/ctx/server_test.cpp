// End to end over a real in-process server on 127.0.0.1: what a browser sees on the wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/ctx/permission.hpp"
#include "base/ctx/route.hpp"
#include "base/ctx/token.hpp"
#include "base/webx/webx.hpp"
#include "support/free_port.hpp"

namespace ctx = base::ctx;

namespace {

// One registry for the whole test binary, as the console has one for its whole run.
ctx::DefaultPermissionCodeRegistry& Registry() {
  // No codes are saved in this file, since neither route asks for one. The registry is here
  // because PermissionHandler needs it for the token check.
  static ctx::DefaultPermissionCodeRegistry r(std::chrono::minutes(60));
  return r;
}


// Username needs at least four characters, so "admin" passes and "adm" is refused under the 'min'
// rule. Password has no explicit JSON name and is still read from "password".
struct LoginForm {
  std::string Username;
  std::string Password;
  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.fields = {{.field = "Username", .json = "username", .validate = "required,min=4,max=16"},
                       {.field = "Password", .validate = "required"}}};
  }
};
QUILLON_RECORD(LoginForm, (), (Username, Password))

// One request over a fresh connection; returns the whole answer (head and body).
std::string Roundtrip(std::uint16_t port, const std::string& request) {
  const int fd = quillon_test::ConnectLoopback(port);
  // Returned as text so that the caller's comparison fails with a readable reason.
  if (fd < 0) return "<connect failed>";
  quillon_test::SendAll(fd, request);
  std::string out;
  char buf[4096];
  // The loop reads until recv returns 0 at the peer's close, or a negative value on error. It
  // therefore depends on the "Connection: close" that Post and Get send: on a connection kept open
  // it would go on waiting for more data.
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::string Body(const std::string& answer) {
  // The first empty line separates head and body, and 4 is the length of that separator. An answer
  // without one gives an empty body.
  auto p = answer.find("\r\n\r\n");
  return p == std::string::npos ? "" : answer.substr(p + 4);
}

class ServerTest : public ::testing::Test {
 protected:
  // One server serves every test of the suite. Token settings, interceptors and routes are all in
  // place before the serving thread starts, so no request can meet a half-configured server.
  static void SetUpTestSuite() {
    ctx::SetTokenSettings("server-test-key", 60);
    ctx::ResetHandlerInterceptors();
    ctx::UseBeforeHandlerInterceptor(ctx::PermissionHandler(Registry()));
    engine = new base::http::Engine();
    auto api = engine->Group("/api");
    ctx::RegisterRoutes(api, {
        {"POST", "login",
         [](ctx::ReqCtx& rc) {
           LoginForm f;
           base::webx::BindJsonAndValid(*rc.WebCtx, f);
           rc.ResData = f.Username;
         },
         "用户登录", "", ctx::NoToken},
        {"GET", "files/:name", [](ctx::ReqCtx& rc) { rc.Download("bytes", rc.WebCtx->Req().Param("name")); }},
    });
    base::http::ServerOptions opts;
    opts.ioThreads = 1;
    opts.workerThreads = 2;
    server = new base::http::Server(*engine, opts);
    // Port 0 lets the system pick a free port, which the requests read back through Port().
    // Listening happens here and not in the thread, so the tests need not wait for it.
    server->Listen("127.0.0.1:0");
    // Serve runs until Stop is called in the teardown, so it gets a thread of its own.
    serving = new std::thread([] { server->Serve(); });
  }
  static void TearDownTestSuite() {
    // The order matters: Stop lets Serve return, join waits for that, and only then are the
    // objects deleted. The server goes before the engine because it was built on it.
    server->Stop(1);
    serving->join();
    delete serving;
    delete server;
    delete engine;
    ctx::ResetHandlerInterceptors();
  }

  std::string Post(const std::string& path, const std::string& body) {
    // Content-Length is computed from the body in bytes, so any body can be passed without
    // adjusting the head.
    return Roundtrip(server->Port(), "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                     "Content-Type: application/json\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  std::string Get(const std::string& target, const std::string& headers = "") {
    // Each line in `headers` must bring its own "\r\n", because only the empty line that ends the
    // head is added here.
    return Roundtrip(server->Port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers + "\r\n");
  }

  static base::http::Engine* engine;
  static base::http::Server* server;
  static std::thread* serving;
};

base::http::Engine* ServerTest::engine = nullptr;
base::http::Server* ServerTest::server = nullptr;
std::thread* ServerTest::serving = nullptr;

TEST_F(ServerTest, EnvelopesOnTheWire) {
  auto ok = Post("/api/login", R"({"username":"admin","password":"x"})");
  // rfind with position 0 can match only at the very start, so this is a "starts with" test.
  EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok;
  EXPECT_NE(ok.find("application/json"), std::string::npos) << ok;
  EXPECT_EQ(Body(ok), R"({"code":200,"msg":"success","data":"admin"})");

  auto bad = Post("/api/login", R"({"username":"adm","password":"x"})");
  // A refused form is still HTTP 200 on the wire. The failure is told only by the code 400 inside
  // the JSON envelope.
  EXPECT_EQ(bad.rfind("HTTP/1.1 200", 0), 0u) << bad;
  EXPECT_EQ(Body(bad),
            R"({"code":400,"msg":"Key: 'LoginForm.Username' Error:Field validation for 'Username' failed on the 'min' tag","data":null})");

  EXPECT_EQ(Body(Get("/api/files/a.txt")), R"({"code":501,"msg":"token error","data":null})");
}

TEST_F(ServerTest, DownloadsAndTokensFromTheQuery) {
  // The test runs in the server's own process, so the token is signed with the key set in
  // SetUpTestSuite.
  const std::string token = ctx::CreateToken(3, "ops");
  auto a = Get("/api/files/report.txt?token=" + token);
  EXPECT_EQ(a.rfind("HTTP/1.1 200", 0), 0u) << a;
  EXPECT_NE(a.find("Content-Disposition: attachment; filename=report.txt\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("application/octet-stream"), std::string::npos) << a;
  EXPECT_EQ(Body(a), "bytes");
  // A percent-encoded line break in the name does not reach the header block.
  auto b = Get("/api/files/x%0D%0ASet-Cookie:%20a=1", "Authorization: " + token + "\r\n");
  // The CR and LF are removed from the decoded name and the rest stays inside the filename value.
  // The name then appears twice: quoted as it is, and percent-encoded in filename*, where the
  // colon, space and equals sign become %3A, %20 and %3D.
  EXPECT_EQ(b.find("\r\nSet-Cookie"), std::string::npos) << b;
  EXPECT_NE(b.find("filename=\"xSet-Cookie: a=1\"; filename*=UTF-8''xSet-Cookie%3A%20a%3D1\r\n"), std::string::npos) << b;
}

}  // namespace
