// The route table: registration, the per-route closure and the whole pipeline behind it
// (permission check before, operation log after), dispatched by the engine's router.
#include <gtest/gtest.h>

#include "base/ctx/log_handler.hpp"
#include "base/ctx/permission.hpp"
#include "base/ctx/route.hpp"
#include "base/ctx/token.hpp"
#include "base/webx/webx.hpp"
#include "ctx/fake_context.hpp"
#include "support/log_capture.hpp"

namespace ctx = base::ctx;
using testing_ctx::FakeContext;

namespace {

// One registry for the whole test binary, as the console has one for its whole run.
ctx::DefaultPermissionCodeRegistry& Registry() {
  // The static is created on the first call and then shared, so codes saved by one test are still
  // there for the next. Use account ids that no other test in this file relies on.
  static ctx::DefaultPermissionCodeRegistry r(std::chrono::minutes(60));
  return r;
}


// Each test gets its own engine with the same three routes, while token settings, interceptors and
// the registry are shared by the process. Send builds a request, dispatches it through the engine
// and hands back the context that holds the answer.
class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before any CreateToken call in a test, so that tokens are signed with the key the
    // permission check will use.
    ctx::SetTokenSettings("route-test-key", 60);
    ctx::ResetHandlerInterceptors();
    ctx::UseBeforeHandlerInterceptor(ctx::PermissionHandler(Registry()));
    ctx::UseAfterHandlerInterceptor(ctx::LogHandler);
    auto api = engine.Group("/api");
    auto g = api.Group("sys/accounts");
    // The routes cover one case each: no token needed, a token but no code, and a token plus the
    // code account:del. The empty path of the second stands for the group itself,
    // /api/sys/accounts.
    ctx::RegisterRoutes(g, {
        {"POST", "login", [](ctx::ReqCtx& rc) { rc.ResData = std::string("token"); }, "用户登录", "", ctx::NoToken},
        {"GET", "", [](ctx::ReqCtx& rc) { rc.ResData = rc.LoginAccount ? rc.LoginAccount->Username : "-"; }},
        {"DELETE", ":id",
         [](ctx::ReqCtx& rc) {
           auto id = base::webx::PathParamInt(*rc.WebCtx, "id");
           rc.ReqParam = id;
         },
         "删除账号", "account:del"},
    });
  }
  void TearDown() override { ctx::ResetHandlerInterceptors(); }

  FakeContext& Send(const char* method, const char* path, const std::string& token = "") {
    // The contexts are held by pointer so that a reference returned by an earlier Send stays valid
    // when the vector grows.
    auto& c = *contexts.emplace_back(std::make_unique<FakeContext>());
    c.req.method = method;
    c.req.path = path;
    // An empty token sends no Authorization header at all, which is how the tests make a request
    // without a token.
    if (!token.empty()) c.req.headers = {{"Authorization", token}};
    engine.Dispatch(c);
    return c;
  }

  base::http::Engine engine;
  std::vector<std::unique_ptr<FakeContext>> contexts;
};

TEST_F(RouteTest, TheThreeCasesOfTheTable) {
  // Account 32 has a valid token but the wrong code, so it passes the GET route and is refused on
  // DELETE.
  Registry().SaveCodes(31, {"account:del"});
  Registry().SaveCodes(32, {"account:add"});
  const std::string admin = ctx::CreateToken(31, "admin");
  const std::string other = ctx::CreateToken(32, "other");
  const std::string tokenError = R"({"code":501,"msg":"token error","data":null})";

  EXPECT_EQ(Send("POST", "/api/sys/accounts/login").body, R"({"code":200,"msg":"success","data":"token"})");
  EXPECT_EQ(Send("GET", "/api/sys/accounts").body, tokenError);
  EXPECT_EQ(Send("GET", "/api/sys/accounts", other).body, R"({"code":200,"msg":"success","data":"other"})");
  EXPECT_EQ(Send("DELETE", "/api/sys/accounts/9", other).body, tokenError);
  // Capturing starts only here, so the log text holds nothing from the requests above.
  quillon_test::LogCapture log;
  EXPECT_EQ(Send("DELETE", "/api/sys/accounts/9", admin).body, R"({"code":200,"msg":"success","data":null})");
  EXPECT_NE(log.Text().find("[uid=31] [uname=admin] [DELETE=/api/sys/accounts/9] : 删除账号 ->0ms\n--> 9\n"),
            std::string::npos)
      << log.Text();
}

TEST_F(RouteTest, RefusedRequestsAreLoggedWithTheFailure) {
  quillon_test::LogCapture log;
  // The check refuses the token before the handler runs, so ReqParam is never set and the entry
  // has no "-->" line. The log interceptor still runs after the refusal.
  Send("DELETE", "/api/sys/accounts/9", "forged");
  EXPECT_NE(log.Text().find("[DELETE=/api/sys/accounts/9] : 删除账号\n<-e errCode: 501, errMsg: token error\n"),
            std::string::npos)
      << log.Text();
}

TEST(RouteTable, ContradictoryRoutesAreRefusedAtRegistration) {
  base::http::Engine e;
  auto g = e.Group("/api");
  // A permission code can only be checked against an account, and a NoToken route has none, so the
  // combination is refused when registering and not on the first request.
  EXPECT_THROW(ctx::RegisterRoutes(g, {{"GET", "x", [](ctx::ReqCtx&) {}, "", "a:b", ctx::NoToken}}),
               std::invalid_argument);
  EXPECT_THROW(ctx::RegisterRoutes(g, {{"GET", "y", nullptr}}), std::invalid_argument);
}

struct Greeter {
  std::string greeting = "hi";
  void Hello(ctx::ReqCtx& rc) { rc.ResData = greeting; }
};

TEST(RouteTable, MemberHandlersBindToTheirObject) {
  Greeter g;
  auto h = ctx::Bind(g, &Greeter::Hello);
  FakeContext c;
  auto rc = ctx::NewReqCtxWithWeb(c);
  rc.WithNeedToken(false);
  // Changed after Bind on purpose: the answer "hello" shows that the handler works on g itself and
  // not on a copy. The object must therefore outlive the handler.
  g.greeting = "hello";
  h(rc);
  EXPECT_EQ(rc.ResData.Json(), "hello");
}

}  // namespace
