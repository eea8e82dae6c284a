// The operation log, as it appears in the shared logger's output.
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/biz/biz_error.hpp"
#include "base/ctx/log_handler.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/model/describe.hpp"
#include "base/model/error.hpp"
#include "base/webx/webx.hpp"
#include "base/utils/assert/assert.hpp"
#include "ctx/fake_context.hpp"
#include "support/log_capture.hpp"

namespace ctx = base::ctx;
using testing_ctx::FakeContext;
using quillon_test::LogCapture;

namespace {

// Only Password is marked secret, and it has no validation rule. ToJson and the expected log lines
// show the other members under the lower-case names id, name and username.
struct DbForm {
  std::uint64_t Id = 0;
  std::string Name;
  std::string Password;
  std::string Username;
  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.fields = {{.field = "Password", .secret = true}}};
  }
};
QUILLON_RECORD(DbForm, (), (Id, Name, Password, Username))

// The same form as the service declares it: the password is secret and required.
struct SecretDbForm {
  std::uint64_t Id = 0;
  std::string Name;
  std::string Password;
  std::string Username;
  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.fields = {{.field = "Password", .validate = "required", .secret = true}}};
  }
};
QUILLON_RECORD(SecretDbForm, (), (Id, Name, Password, Username))

class LogHandlerTest : public ::testing::Test {
 protected:
  // Interceptors are registered through free functions, not on an object, so the list is cleared
  // first. Otherwise one left by another test would also run for these requests.
  void SetUp() override {
    ctx::ResetHandlerInterceptors();
    ctx::UseAfterHandlerInterceptor(ctx::LogHandler);
    web.req.method = "POST";
    web.req.path = "/api/dbs";
  }
  // Without this, LogHandler would stay registered for whatever test runs next in the same binary.
  void TearDown() override { ctx::ResetHandlerInterceptors(); }

  // Runs a request through Handle and returns what the logger wrote.
  std::string Run(const ctx::HandlerFunc& h, std::shared_ptr<const ctx::LogInfo> info = ctx::NewLogInfo("保存数据库信息"),
                  bool signedIn = true) {
    // The capture has to exist before Handle runs, because the entry is written during that call.
    // Its text is read before it goes out of scope.
    LogCapture log;
    auto rc = ctx::NewReqCtxWithWeb(web);
    // A null info leaves the request without a description, and the last test expects no output at
    // all in that case.
    if (info) rc.WithLog(info);
    // The account is set by hand, so these tests need no token and no permission interceptor. It
    // supplies the uid=1 and uname=admin parts of the expected entry.
    if (signedIn) rc.LoginAccount = base::model::LoginAccount{1, "admin"};
    rc.Handle(h);
    return log.Text();
  }

  // A member rather than a local of Run, so that a test can set the request body before Run and
  // read the answer from web.body afterwards. It carries over from one Run to the next within a
  // test.
  FakeContext web;
};

// The message part of the entry: what follows the first " : ".
std::string Message(const std::string& line) {
  // The 3 is the length of the separator. Everything after it is kept, later lines included, so
  // "[POST=/a] : x ->0ms\n" gives "x ->0ms\n" and an exact comparison also rules out further
  // entries. Output without a separator gives an empty string.
  auto p = line.find(" : ");
  return p == std::string::npos ? "" : line.substr(p + 3);
}

TEST_F(LogHandlerTest, SuccessIsOneInfoLineWithFields) {
  std::string out = Run([](ctx::ReqCtx&) {});
  EXPECT_NE(out.find("[INFO]"), std::string::npos) << out;
  EXPECT_NE(out.find("[base/ctx/log_handler.cpp:"), std::string::npos) << out;
  EXPECT_NE(out.find(" [uid=1] [uname=admin] [POST=/api/dbs] : "), std::string::npos) << out;
  // The handler sets neither ReqParam nor ResData, so nothing may follow the description and the
  // elapsed time, not even an empty arrow line.
  EXPECT_EQ(Message(out), "保存数据库信息 ->0ms\n");
}

TEST_F(LogHandlerTest, ParameterAndResultLines) {
  std::string out = Run([](ctx::ReqCtx& rc) {
    rc.ReqParam = 7;
    rc.ResData = std::vector<int>{1, 2};
  });
  EXPECT_EQ(Message(out), "保存数据库信息 ->0ms\n--> 7\n") << "no result line unless LogResp";
  // Passing true to NewLogInfo turns on the "<--" line. The parameter is printed as JSON, hence
  // the quotes around admin, where the number 7 above has none.
  out = Run(
      [](ctx::ReqCtx& rc) {
        rc.ReqParam = std::string("admin");
        rc.ResData = std::vector<int>{1, 2};
      },
      ctx::NewLogInfo("x", true));
  EXPECT_EQ(Message(out), "x ->0ms\n--> \"admin\"\n<-- [1,2]\n");
}

TEST_F(LogHandlerTest, BlankParametersAreLeftOut) {
  // Each setter stores the zero value of another kind: number, string, bool and record. A record
  // is blank only as a whole: DbForm{} is left out here, while BusinessErrorEntry logs one with id
  // 0 because its other members are set.
  for (auto set : std::vector<std::function<void(ctx::ReqCtx&)>>{
           [](ctx::ReqCtx& rc) { rc.ReqParam = 0; }, [](ctx::ReqCtx& rc) { rc.ReqParam = std::string(); },
           [](ctx::ReqCtx& rc) { rc.ReqParam = false; }, [](ctx::ReqCtx& rc) { rc.ReqParam = DbForm{}; }}) {
    EXPECT_EQ(Message(Run(set)), "保存数据库信息 ->0ms\n");
  }
  EXPECT_EQ(Message(Run([](ctx::ReqCtx& rc) { rc.ReqParam = std::vector<int>{}; })), "保存数据库信息 ->0ms\n--> []\n")
      << "an empty but present list is not blank";
}

TEST_F(LogHandlerTest, PasswordMembersAreDroppedAtAnyDepth) {
  std::string out = Run([](ctx::ReqCtx& rc) {
    DbForm f{7, "prod", "s3cret", "root"};
    // Only the "form" member passes through a record with a secret mark. The other two passwords
    // are plain JSON members, one inside an array and one at the top, so they can be recognised by
    // their member name alone.
    boost::json::object nested{{"form", base::model::ToJson(f)},
                               {"list", boost::json::array{{{"password", "p2"}, {"host", "h"}}}},
                               {"password", "p3"}};
    rc.ReqParam.Set(nested, false);
  });
  // These searches cover the whole captured output, not just the message, so a password printed in
  // any other part of the entry would be found too.
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  EXPECT_EQ(out.find("p2"), std::string::npos) << out;
  EXPECT_EQ(out.find("p3"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(--> {"form":{"id":7,"name":"prod","username":"root"},"list":[{"host":"h"}]})"),
            std::string::npos)
      << out;
}

TEST_F(LogHandlerTest, DroppingAPasswordKeepsTheOrderOfTheOtherMembers) {
  std::string out = Run([](ctx::ReqCtx& rc) {
    // The password sits second of five on purpose. A removal that filled the gap with the last
    // member would print host, env, port, db and fail the check below.
    boost::json::object o{{"host", "h"}, {"password", "p"}, {"port", 6379}, {"db", 0}, {"env", "prod"}};
    rc.ReqParam.Set(o, false);
  });
  EXPECT_NE(out.find(R"(--> {"host":"h","port":6379,"db":0,"env":"prod"})"), std::string::npos) << out;
}

TEST_F(LogHandlerTest, BusinessErrorEntry) {
  std::string out = Run([](ctx::ReqCtx& rc) {
    // The parameter is stored before the throw, so the failure entry can still show it, again
    // without the password.
    rc.ReqParam = DbForm{0, "prod", "s3cret", "root"};
    throw base::biz::NewBizErr("该库已存在");
  });
  EXPECT_NE(out.find("[ERROR]"), std::string::npos);
  // A failed request has no "->0ms" after its description, and its last line starts with "<-e" and
  // carries the code and message of the business error.
  EXPECT_EQ(Message(out),
            "保存数据库信息\n--> {\"id\":0,\"name\":\"prod\",\"username\":\"root\"}\n<-e errCode: 400, errMsg: 该库已存在\n");
}

// noinline keeps this function as a frame of its own. If it were merged into the calling lambda,
// its name could be missing from the trace that the test searches.
[[gnu::noinline]] void RaiseDriverError() { throw std::runtime_error("Deadlock found when trying to get lock"); }
// The exception is thrown inside std::stoi, so the frame looked for is this caller and not the
// function containing the throw. noinline matters here for the same reason.
[[gnu::noinline]] int ConvertBadNumber() { return std::stoi("abc"); }

TEST_F(LogHandlerTest, OtherFailuresCarryAStackTraceFromTheirRaise) {
  std::string out = Run([](ctx::ReqCtx&) { RaiseDriverError(); });
  // ErrorRes logs the cause, then the operation log writes its entry.
  auto entry = out.find("保存数据库信息\n<-e errMsg: Deadlock found when trying to get lock\n");
  ASSERT_NE(entry, std::string::npos) << out;
  // The trace is cut from the start of the operation log's entry, so the line ErrorRes wrote
  // earlier cannot satisfy the checks that follow.
  std::string trace = out.substr(entry);
  EXPECT_NE(trace.find("  at "), std::string::npos) << trace;
  EXPECT_NE(trace.find("RaiseDriverError"), std::string::npos) << "the frame that raised: " << trace;
  EXPECT_EQ(trace.find("__cxa_throw"), std::string::npos) << "the hook itself is not shown: " << trace;

  // Raised inside the C++ library itself (a failed conversion): still traced to our caller.
  out = Run([](ctx::ReqCtx&) { ConvertBadNumber(); });
  EXPECT_NE(out.find("<-e errMsg: stoi\n  at "), std::string::npos) << out;
  EXPECT_NE(out.find("ConvertBadNumber"), std::string::npos) << out;

  out = Run([](ctx::ReqCtx&) { throw base::utils::PlainTextError("plain"); });
  EXPECT_NE(out.find("<-e errMsg: plain\n  at "), std::string::npos) << out;
  // An int carries no message to read, so the entry must end right after the description, with no
  // "<-e" line and no trace.
  out = Run([](ctx::ReqCtx&) { throw 3; });
  EXPECT_NE(out.find(" : 保存数据库信息\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("<-e"), std::string::npos) << "nothing more for values of other kinds: " << out;
}

// A password form end to end: bound from the body (and checked), kept out of the operation log
// and of the answer because its field is secret, whatever way the request ends.
TEST_F(LogHandlerTest, SecretFieldsAreBoundButNeitherLoggedNorAnswered) {
  // The `then` step runs last in the handler, after binding and after both ReqParam and ResData
  // are set. It decides how the request ends: a plain return, a refusal or a store failure.
  struct Case {
    const char* name;
    std::string body;
    std::function<void()> then;  // after binding
    std::string logTail;         // the end of the entry's message
    std::string answer;
  };
  // The two failing cases expect no "<--" line although ResData was already set. The store failure
  // must show 查询失败 in both the log and the answer, not the "Lost connection" text of its cause.
  const Case cases[] = {
      {"saved", R"({"id":7,"name":"prod","password":"s3cret","username":"root"})", [] {},
       "--> {\"id\":7,\"name\":\"prod\",\"username\":\"root\"}\n<-- {\"id\":7,\"name\":\"prod\",\"username\":\"root\"}\n",
       R"({"code":200,"msg":"success","data":{"id":7,"name":"prod","username":"root"}})"},
      {"refused", R"({"id":7,"name":"prod","password":"s3cret","username":"root"})",
       [] { throw base::biz::ClientError("该库已存在"); },
       "--> {\"id\":7,\"name\":\"prod\",\"username\":\"root\"}\n<-e errCode: 400, errMsg: 该库已存在\n",
       R"({"code":400,"msg":"该库已存在","data":null})"},
      {"store failed", R"({"id":7,"name":"prod","password":"s3cret","username":"root"})",
       [] { throw base::model::StoreError(base::model::Err::New("Lost connection")); },
       "--> {\"id\":7,\"name\":\"prod\",\"username\":\"root\"}\n<-e errCode: 400, errMsg: 查询失败\n",
       R"({"code":400,"msg":"查询失败","data":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context drops the answer of the previous case. SetUp runs once per test, not once per
    // case, so method and path have to be set again.
    web = FakeContext();
    web.req.method = "POST";
    web.req.path = "/api/dbs";
    web.req.body = c.body;
    // Declared outside the handler because the form is gone once Run returns. It shows that the
    // password did reach the form and was not lost in binding.
    std::string bound;
    std::string out = Run(
        [&](ctx::ReqCtx& rc) {
          SecretDbForm form;
          base::webx::BindJsonAndValid(*rc.WebCtx, form);
          bound = form.Password;
          rc.ReqParam = form;
          rc.ResData = form;
          c.then();
        },
        ctx::NewLogInfo("保存数据库信息", true));
    EXPECT_EQ(bound, "s3cret") << "a password form still works";
    EXPECT_EQ(web.body, c.answer);
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    EXPECT_NE(out.find(c.logTail), std::string::npos) << out;
  }
  // The secret field keeps its rules: a form without a password is refused, and says why.
  web.req.body = R"({"id":7,"name":"prod"})";
  // This run reuses the context of the last case, so method and path are still set and only the
  // body differs.
  std::string out = Run([](ctx::ReqCtx& rc) {
    SecretDbForm form;
    base::webx::BindJsonAndValid(*rc.WebCtx, form);
  });
  EXPECT_NE(out.find("failed on the 'required' tag"), std::string::npos) << out;
}

TEST_F(LogHandlerTest, RoutesWithoutDescriptionOrTokenWriteAccordingly) {
  // The comparison is with the whole output, so without a description not even a thrown business
  // error may leave a line.
  EXPECT_EQ(Run([](ctx::ReqCtx&) { throw base::biz::NewBizErr("x"); }, nullptr), "");
  // With signedIn false there is no LoginAccount, so the uid and uname parts disappear while the
  // method and path part stays.
  std::string out = Run([](ctx::ReqCtx&) {}, ctx::NewLogInfo("用户登录"), false);
  EXPECT_EQ(out.find("uid="), std::string::npos);
  EXPECT_EQ(out.find("uname="), std::string::npos);
  EXPECT_NE(out.find(" [POST=/api/dbs] : 用户登录 ->0ms"), std::string::npos) << out;
}

}  // namespace
