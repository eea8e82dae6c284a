// Business assertions, blankness and the JSON text of answers.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include "base/biz/assert.hpp"
#include "base/model/describe.hpp"
#include "base/model/error.hpp"
#include "base/model/result.hpp"
#include "base/mysql/pool.hpp"
#include "base/utils/is_blank.hpp"
#include "support/log_capture.hpp"

namespace biz = base::biz;
using base::utils::IsBlank;

namespace {

// Checks the assertion helpers, IsBlank, the result envelope and the JSON writer by comparing
// exact texts. RaisedMessage carries the assertion tests: it runs a callable and returns the
// BizError's message, or a fixed marker when nothing is thrown, so one EXPECT_EQ covers both
// outcomes. It also checks that the code is 400, and it lets other exception types through, which
// fails the test. The remaining tests call their functions directly and need no shared state.
template <class F>
std::string RaisedMessage(F&& f) {
  try {
    f();
  } catch (const biz::BizError& e) {
    EXPECT_EQ(e.Code(), 400);
    return e.Error();
  }
  return "<nothing raised>";
}

TEST(Assert, MessagesAreFormattedOnlyWithArguments) {
  EXPECT_EQ(RaisedMessage([] { biz::IsTrue(false, "%s不存在, id=%d", "机器", 7); }), "机器不存在, id=7");
  // With no arguments after it, the message is taken literally, so its percent sign is not read as
  // a format directive.
  EXPECT_EQ(RaisedMessage([] { biz::IsTrue(false, "100% sure"); }), "100% sure");
  EXPECT_EQ(RaisedMessage([] { biz::NotEmpty("", "名称不能为空"); }), "名称不能为空");
  EXPECT_EQ(RaisedMessage([] { biz::IsTrue(true, "x"); }), "<nothing raised>");
  EXPECT_EQ(RaisedMessage([] { biz::NotEmpty("a", "x"); }), "<nothing raised>");
}

TEST(Assert, NotNilTellsNullReferences) {
  int v = 1;
  // The cast gives the null a pointer type, which a bare nullptr would not have.
  EXPECT_EQ(RaisedMessage([] { biz::NotNil(static_cast<int*>(nullptr), "空"); }), "空");
  EXPECT_EQ(RaisedMessage([] { biz::NotNil(std::shared_ptr<int>(), "空"); }), "空");
  EXPECT_EQ(RaisedMessage([] { biz::NotNil(std::optional<int>(), "空"); }), "空");
  EXPECT_EQ(RaisedMessage([] { biz::NotNil(std::function<void()>(), "空"); }), "空");
  EXPECT_EQ(RaisedMessage([&] { biz::NotNil(&v, "空"); }), "<nothing raised>");
  // A present optional passes even when it holds 0, because only the absence of a value counts as
  // nil.
  EXPECT_EQ(RaisedMessage([] { biz::NotNil(std::optional<int>(0), "空"); }), "<nothing raised>");
}

TEST(Assert, IsEqualsComparesKindAndValue) {
  EXPECT_EQ(RaisedMessage([] { biz::IsEquals(std::uint64_t{5}, 5, "x"); }), "<nothing raised>");
  EXPECT_EQ(RaisedMessage([] { biz::IsEquals(std::string("a"), "a", "x"); }), "<nothing raised>");
  // A plain == would convert -1 to 18446744073709551615 and call the two equal; the helper must
  // keep them apart.
  EXPECT_EQ(RaisedMessage([] { biz::IsEquals(-1, std::uint64_t(-1), "不相等"); }), "不相等");
  EXPECT_EQ(RaisedMessage([] { biz::IsEquals(1, std::string("1"), "不相等"); }), "不相等");
  // An integer and a floating-point number differ in kind, so 1 and 1.0 are unequal although C++
  // compares them as equal.
  EXPECT_EQ(RaisedMessage([] { biz::IsEquals(1, 1.0, "不相等"); }), "不相等");
}

TEST(Assert, ErrIsNilAcceptsTheErrorValuesOfEveryLayer) {
  testing_ctx::LogCapture log;
  // The generic lambda lets one fixed message be tried with each error type. The inner lambda may
  // hold err by reference because it runs before raise returns.
  auto raise = [](auto err) { return RaisedMessage([&] { biz::ErrIsNil(err, "查询失败"); }); };
  EXPECT_EQ(raise(base::model::Err()), "<nothing raised>");
  EXPECT_EQ(raise(base::model::Err::New("record not found")), "查询失败");
  EXPECT_EQ(raise(std::exception_ptr()), "<nothing raised>");
  EXPECT_EQ(raise(std::make_exception_ptr(base::mysql::Error(1146, "Table 'x.y' doesn't exist"))), "查询失败");
  EXPECT_EQ(raise(std::optional<base::mysql::Error>()), "<nothing raised>");
  EXPECT_EQ(raise(std::optional<base::mysql::Error>(base::mysql::Error(2013, "Lost connection"))), "查询失败");
  EXPECT_EQ(raise(std::error_code()), "<nothing raised>");
  EXPECT_EQ(raise(std::make_error_code(std::errc::timed_out)), "查询失败");
  EXPECT_EQ(raise(std::optional<std::string>()), "<nothing raised>");
  // An empty string means no error, just like the empty optional above it.
  EXPECT_EQ(raise(std::string()), "<nothing raised>");
  auto text = log.Text();
  // The caller gets only the general message, so the cause has to be found in the log behind it.
  // The text of timed_out is not looked for; its wording is up to the standard library.
  for (const char* cause : {"record not found", "Table 'x.y' doesn't exist", "Lost connection"})
    EXPECT_NE(text.find(std::string("查询失败: ") + cause), std::string::npos) << text;
}

TEST(Assert, ErrIsNilAppendErrPutsTheCauseIntoTheMessage) {
  testing_ctx::LogCapture log;
  EXPECT_EQ(RaisedMessage([] { biz::ErrIsNilAppendErr(base::model::Err::New("timeout"), "连接失败: %s"); }),
            "连接失败: timeout");
  // Here the cause travels in the message itself, so nothing is logged, unlike with ErrIsNil.
  EXPECT_EQ(log.Text(), "");
}

// Blank when both members hold their zero values; one filled member, as in Inner{0, "x"}, makes
// the whole record count as filled.
struct Inner {
  int A = 0;
  std::string B;
};
QUILLON_RECORD(Inner, (), (A, B))

TEST(IsBlank, ZeroValuesAreBlankPresentListsAreNot) {
  EXPECT_TRUE(IsBlank(0));
  EXPECT_TRUE(IsBlank(0.0));
  EXPECT_TRUE(IsBlank(false));
  EXPECT_TRUE(IsBlank(std::string()));
  EXPECT_TRUE(IsBlank(static_cast<const char*>(nullptr)));
  EXPECT_TRUE(IsBlank(std::optional<std::vector<int>>()));
  EXPECT_TRUE(IsBlank(std::shared_ptr<int>()));
  EXPECT_TRUE(IsBlank(Inner{}));
  EXPECT_TRUE(IsBlank(boost::json::value()));
  EXPECT_TRUE(IsBlank(boost::json::value(0)));
  EXPECT_TRUE(IsBlank(boost::json::value("")));
  EXPECT_FALSE(IsBlank(7));
  EXPECT_FALSE(IsBlank(true));
  EXPECT_FALSE(IsBlank(std::string("a")));
  // Containers are judged by presence and not by size, so an empty list or map is still a given
  // value.
  EXPECT_FALSE(IsBlank(std::vector<int>{}));
  EXPECT_FALSE(IsBlank(std::map<std::string, int>{}));
  // The bare 0 above is blank, but wrapped in an optional it counts as given.
  EXPECT_FALSE(IsBlank(std::optional<int>(0)));
  EXPECT_FALSE(IsBlank(Inner{0, "x"}));
  EXPECT_FALSE(IsBlank(boost::json::value(boost::json::array())));
  EXPECT_FALSE(IsBlank(boost::json::value(boost::json::object())));
}

TEST(Result, EnvelopeOrderAndHelpers) {
  auto ok = base::model::Success(boost::json::value{{"id", 1}});
  EXPECT_TRUE(ok.IsSuccess());
  EXPECT_EQ(ok.ToJson(), R"({"code":200,"msg":"success","data":{"id":1}})");
  auto bad = base::model::Error(biz::NewBizErr("该库已存在"));
  EXPECT_FALSE(bad.IsSuccess());
  EXPECT_EQ(bad.ToJson(), R"({"code":400,"msg":"该库已存在","data":null})");
  EXPECT_EQ(base::model::ServerError().ToJson(), R"({"code":500,"msg":"server error","data":null})");
  EXPECT_EQ(base::model::JsonText(ok.ToJsonValue()), ok.ToJson());
}

TEST(JsonText, NumbersAndTextsAsBrowsersRead) {
  using base::model::JsonText;
  // The value under u is 2^64-1, which a double cannot hold exactly, so its digits show that
  // integers are not written by way of a double.
  boost::json::value v = {{"a", 1.5}, {"b", 1.0}, {"c", 1e21}, {"d", 0.1}, {"e", -3}, {"f", 1e-7},
                          {"u", std::uint64_t(18446744073709551615ull)}};
  EXPECT_EQ(JsonText(v), R"({"a":1.5,"b":1,"c":1e+21,"d":0.1,"e":-3,"f":1e-7,"u":18446744073709551615})");
  EXPECT_EQ(JsonText(boost::json::value("q\"\\\n\x01中")), R"("q\"\\\n\u0001中")");
  // Invalid UTF-8 (binary data of a Redis value, a truncated text) still gives parseable JSON.
  EXPECT_EQ(JsonText(boost::json::value(std::string("a\xff" "b\xe4\xb8", 5))), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

}  // namespace
