// Handle: the envelope, the four kinds of raised values, the interceptor chain and downloads.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/biz/errors.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/model/model.hpp"
#include "base/model/error.hpp"
#include "base/model/result.hpp"
#include "base/utils/assert/assert.hpp"
#include "base/webx/webx.hpp"
#include "ctx/fake_context.hpp"
#include "support/log_capture.hpp"

namespace ctx = base::ctx;
namespace biz = base::biz;
using testing_ctx::FakeContext;
using quillon_test::LogCapture;

namespace {

// Runs handlers through ReqCtx::Handle against a FakeContext and checks the answer written, the
// error kept in the context, and the log. A handler leaves its result in ResData or throws; Handle
// turns either into a response around the before and after interceptors. Those interceptors are
// registered globally, so the fixture clears them before and after each test. Tests that loop over
// cases build a separate FakeContext for each one and do not use the shared member.
class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override { ctx::ResetHandlerInterceptors(); }
  // Interceptors here capture a test's locals by reference, so they must be gone before another
  // test calls Handle.
  void TearDown() override { ctx::ResetHandlerInterceptors(); }

  // Returns the context so that a test can look at Err afterwards. Calling it twice in one test
  // reuses web, whose body then holds just the latest answer.
  ctx::ReqCtx Run(const ctx::HandlerFunc& h) {
    auto rc = ctx::NewReqCtxWithWeb(web);
    rc.Handle(h);
    return rc;
  }

  FakeContext web;
};

TEST_F(HandleTest, HandlerWithoutResultAnswersDataNull) {
  Run([](ctx::ReqCtx&) {});
  EXPECT_EQ(web.status, 200);
  EXPECT_EQ(web.body, R"({"code":200,"msg":"success","data":null})");
  EXPECT_EQ(web.contentType, "application/json; charset=utf-8");
}

TEST_F(HandleTest, ResultIsTheEnvelopeData) {
  Run([](ctx::ReqCtx& rc) { rc.ResData = std::vector<std::string>{"a", "b"}; });
  EXPECT_EQ(web.body, R"({"code":200,"msg":"success","data":["a","b"]})");
}

struct MachineVO {
  std::uint64_t Id = 0;
  std::string Name;
  std::string Password;
  // The key "-" keeps the password out of the JSON, which is why "secret" is set below but missing
  // from the expected body.
  static constexpr base::model::RecordTraits QuillonTraits() { return {.fields = {{.field = "Password", .json = "-"}}}; }
};
QUILLON_RECORD(MachineVO, (), (Id, Name, Password))

TEST_F(HandleTest, RecordsAndPagesAreWrittenUnderTheirJsonKeys) {
  Run([](ctx::ReqCtx& rc) {
    base::model::PageResult<MachineVO> page;
    page.Total = 21;
    page.List.push_back({7, "web", "secret"});
    rc.ResData = page;
  });
  EXPECT_EQ(web.body, R"({"code":200,"msg":"success","data":{"total":21,"list":[{"id":7,"name":"web"}]}})");
  // A page that was never filled must still write its list as [] and not as null.
  Run([](ctx::ReqCtx& rc) { rc.ResData = base::model::PageResult<MachineVO>{}; });
  EXPECT_EQ(web.body, R"({"code":200,"msg":"success","data":{"total":0,"list":[]}})");
}

TEST_F(HandleTest, EmptyListIsNotNull) {
  Run([](ctx::ReqCtx& rc) { rc.ResData = std::vector<int>{}; });
  EXPECT_EQ(web.body, R"({"code":200,"msg":"success","data":[]})");
}

TEST_F(HandleTest, BusinessErrorKeepsItsCodeAndIsNotLogged) {
  LogCapture log;
  // The 403 belongs in the envelope; the HTTP status stays 200.
  auto rc = Run([](ctx::ReqCtx&) { throw biz::NewBizErrCode(403, "x"); });
  EXPECT_EQ(web.status, 200);
  EXPECT_EQ(web.body, R"({"code":403,"msg":"x","data":null})");
  // A fatal check, because rethrowing a null exception_ptr is undefined behaviour.
  ASSERT_TRUE(rc.Err);
  try {
    std::rethrow_exception(rc.Err);
  } catch (const biz::BizError& e) {
    EXPECT_EQ(e.Code(), 403);
    EXPECT_EQ(e.Error(), "x");
  }
  EXPECT_EQ(log.Text(), "");
}

// Every failure kind answers its envelope from the one mapping, unlogged; a failed read of the
// console database answers as the readers' callers always saw it, its driver text logged.
TEST_F(HandleTest, EachFailureKindAnswersItsEnvelope) {
  struct KindCase {
    const char* name;
    std::function<void()> raise;
    std::string body;
    std::string logged;  // "" = nothing logged
  };
  // The raise functions throw only when called inside Handle. Several kinds share code 400 and
  // differ in message alone, while a failed storage read replaces the driver's text with a general
  // message and logs the original.
  const KindCase cases[] = {
      {"client error", [] { throw biz::ClientError("名称不能为空"); }, R"({"code":400,"msg":"名称不能为空","data":null})", ""},
      {"not found", [] { throw biz::NotFound("机器不存在"); }, R"({"code":400,"msg":"机器不存在","data":null})", ""},
      {"forbidden", [] { throw biz::Forbidden(); }, R"({"code":501,"msg":"token error","data":null})", ""},
      {"unavailable", [] { throw biz::Unavailable("该机器无法连接"); }, R"({"code":400,"msg":"该机器无法连接","data":null})",
       ""},
      {"internal", [] { throw biz::Internal(); }, R"({"code":500,"msg":"server error","data":null})", ""},
      {"storage read", [] { throw base::model::StoreError(base::model::Err::New("Error 1146: no table", 1146)); },
       R"({"code":400,"msg":"查询失败","data":null})", "查询失败: Error 1146: no table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeContext w;
    // Made anew for each case, so the log check sees only that case's output.
    LogCapture log;
    auto rc = ctx::NewReqCtxWithWeb(w);
    rc.Handle([&](ctx::ReqCtx&) { c.raise(); });
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, c.body);
    if (c.logged.empty()) {
      EXPECT_EQ(log.Text(), "");
    } else {
      EXPECT_NE(log.Text().find("[ERROR]"), std::string::npos) << log.Text();
      EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    }
    // The storage read counts as a business failure too, even though it is logged.
    EXPECT_EQ(base::webx::DescribeFailure(rc.Err).kind, base::webx::Failure::Kind::Biz);
  }
}

struct FailureCase {
  const char* name;
  std::function<void()> raise;
  std::string logged;  // "" = the answer is the 500 envelope; see `emptyAnswer`
  // Set for a thrown value that is neither an exception nor text, such as the int 42: it is logged
  // by its type and the body stays empty.
  bool emptyAnswer;
};

TEST_F(HandleTest, NonBusinessFailuresAnswer500AndAreLogged) {
  // The conversion row relies on std::stoi naming itself in its exception text.
  const FailureCase cases[] = {
      {"driver error", [] { throw std::runtime_error("Lost connection to server during query"); },
       "Lost connection to server during query", false},
      {"plain text failure", [] { throw base::utils::PlainTextError("config broken"); }, "config broken", false},
      {"thrown text", [] { throw std::string("raw text"); }, "raw text", false},
      {"conversion", [] { (void)std::stoi("abc"); }, "stoi", false},
      {"anything else", [] { throw 42; }, "raised value of type int", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeContext w;
    LogCapture log;
    auto rc = ctx::NewReqCtxWithWeb(w);
    rc.Handle([&](ctx::ReqCtx&) { c.raise(); });
    EXPECT_TRUE(rc.Err);
    EXPECT_EQ(w.status, 200);
    if (c.emptyAnswer) {
      EXPECT_EQ(w.body, "");
    } else {
      EXPECT_EQ(w.body, R"({"code":500,"msg":"server error","data":null})");
    }
    auto text = log.Text();
    EXPECT_NE(text.find("[ERROR]"), std::string::npos) << text;
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
  }
}

TEST_F(HandleTest, BeforeInterceptorErrorStopsHandlerButAfterInterceptorsRun) {
  bool handlerRan = false;
  std::vector<std::string> order;
  bool errSeenAfter = false;
  // An interceptor reports failure by returning an exception_ptr; a null one lets the chain go on.
  // This error keeps both before2 and the handler from running.
  ctx::UseBeforeHandlerInterceptor([&](ctx::ReqCtx&) {
    order.push_back("before1");
    return std::make_exception_ptr(biz::PermissionErr);
  });
  ctx::UseBeforeHandlerInterceptor([&](ctx::ReqCtx&) {
    order.push_back("before2");
    return std::exception_ptr();
  });
  ctx::UseAfterHandlerInterceptor([&](ctx::ReqCtx& rc) {
    order.push_back("after1");
    errSeenAfter = static_cast<bool>(rc.Err);
    // This later error must not replace the answer, which still carries the 501 of the permission
    // error.
    return std::make_exception_ptr(std::runtime_error("after failed"));
  });
  ctx::UseAfterHandlerInterceptor([&](ctx::ReqCtx&) {
    order.push_back("after2");
    return std::exception_ptr();
  });
  Run([&](ctx::ReqCtx&) { handlerRan = true; });
  EXPECT_FALSE(handlerRan);
  EXPECT_TRUE(errSeenAfter);
  EXPECT_EQ(web.body, R"({"code":501,"msg":"token error","data":null})");
  // An after-interceptor's error only stops the ones behind it.
  EXPECT_EQ(order, (std::vector<std::string>{"before1", "after1"}));
}

TEST_F(HandleTest, AfterInterceptorsRunOnSuccessAndSeeTheResult) {
  std::string seen;
  ctx::UseAfterHandlerInterceptor([&](ctx::ReqCtx& rc) {
    // The result is read through rc, which shows that the after chain runs once the handler has
    // set ResData.
    seen = base::model::JsonText(rc.ResData.Json());
    return std::exception_ptr();
  });
  Run([](ctx::ReqCtx& rc) { rc.ResData = 7; });
  EXPECT_EQ(seen, "7");
}

TEST_F(HandleTest, ReqParamStartsBlankAndTimedCountsOnlyTheHandler) {
  // The -1 marks a slot not yet written: the first run fills timedFast, and as that is then 0 or
  // more, the second run fills timedSlow.
  std::int64_t timedFast = -1, timedSlow = -1;
  bool blankAtStart = false;
  ctx::UseAfterHandlerInterceptor([&](ctx::ReqCtx& rc) {
    (timedFast < 0 ? timedFast : timedSlow) = rc.Timed();
    return std::exception_ptr();
  });
  Run([&](ctx::ReqCtx& rc) {
    blankAtStart = rc.ReqParam.Blank() && rc.ReqParam.Json() == 0;
  });
  Run([](ctx::ReqCtx&) { std::this_thread::sleep_for(std::chrono::milliseconds(25)); });
  EXPECT_TRUE(blankAtStart);
  // Expects whole milliseconds, so a handler that does almost nothing counts as 0.
  EXPECT_EQ(timedFast, 0);
  EXPECT_GE(timedSlow, 25);
}

TEST_F(HandleTest, MissingWebContextIsAPlainTextFailure) {
  LogCapture log;
  // Without a web context there is nowhere to write an answer, so the failure can be seen only in
  // Err and in the log.
  ctx::ReqCtx rc(nullptr);
  bool ran = false;
  rc.Handle([&](ctx::ReqCtx&) { ran = true; });
  EXPECT_FALSE(ran);
  ASSERT_TRUE(rc.Err);
  EXPECT_THROW(std::rethrow_exception(rc.Err), base::utils::PlainTextError);
  EXPECT_NE(log.Text().find("web context is missing"), std::string::npos);
}

TEST_F(HandleTest, DownloadSendsBytesWithoutEnvelope) {
  // The explicit length keeps the zero byte and what follows; built from the literal alone, the
  // string would end after "he".
  Run([](ctx::ReqCtx& rc) { rc.Download(std::string("he\0llo", 6), "report.txt"); });
  EXPECT_EQ(web.status, 200);
  // A single write shows that no envelope follows the file's bytes.
  EXPECT_EQ(web.writes, 1);
  EXPECT_EQ(web.contentType, "application/octet-stream");
  EXPECT_EQ(web.RespHeader("Content-Disposition"), "attachment; filename=report.txt");
  EXPECT_EQ(web.body, std::string("he\0llo", 6));
}

TEST_F(HandleTest, DownloadNameCannotInjectHeaders) {
  // The line break is dropped, so the rest stays inside one header value. The name then needs
  // quotes, and the second form percent-encodes it: colon as %3A, space as %20, equals sign as
  // %3D.
  Run([](ctx::ReqCtx& rc) { rc.Download("x", "a.txt\r\nSet-Cookie: s=1"); });
  EXPECT_EQ(web.RespHeader("Content-Disposition"),
            "attachment; filename=\"a.txtSet-Cookie: s=1\"; filename*=UTF-8''a.txtSet-Cookie%3A%20s%3D1");
}

TEST_F(HandleTest, WithNeedTokenAttachesASharedPermissionWithoutCode) {
  auto a = ctx::NewReqCtxWithWeb(web);
  a.WithNeedToken(false);
  // Fatal, since the next lines dereference the pointer.
  ASSERT_TRUE(a.RequiredPermission);
  EXPECT_FALSE(a.RequiredPermission->NeedToken);
  EXPECT_EQ(a.RequiredPermission->Code, "");
  // A permission made from a code asks for a token by default, in contrast to the one set up above
  // with false.
  auto p = ctx::NewPermission("account:add");
  EXPECT_TRUE(p->NeedToken);
  auto l = ctx::NewLogInfo("用户登录");
  EXPECT_FALSE(l->LogResp);
  EXPECT_EQ(l->Description, "用户登录");
}

}  // namespace
