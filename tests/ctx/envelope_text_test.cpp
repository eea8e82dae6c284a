// Blankness of bound values, the envelope and the JSON text of answers.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>

#include "base/biz/biz_error.hpp"
#include "base/model/describe.hpp"
#include "base/model/result.hpp"
#include "base/utils/is_blank.hpp"

namespace biz = base::biz;
using base::utils::IsBlank;

namespace {

// Checks which values IsBlank treats as missing, the exact envelope text of successes and
// failures, and how JsonText writes numbers, escapes and broken UTF-8. Inner supplies the record
// case: it is blank with both members at zero and not blank once B is filled. The tests share no
// state and may run in any order.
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
  // A null C string needs the cast to keep its char pointer type.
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
  EXPECT_FALSE(IsBlank(std::vector<int>{}));
  EXPECT_FALSE(IsBlank(std::map<std::string, int>{}));
  // An optional holding 0 says that a 0 was sent, so it is not blank.
  EXPECT_FALSE(IsBlank(std::optional<int>(0)));
  EXPECT_FALSE(IsBlank(Inner{0, "x"}));
  EXPECT_FALSE(IsBlank(boost::json::value(boost::json::array())));
  EXPECT_FALSE(IsBlank(boost::json::value(boost::json::object())));
}

TEST(Result, EnvelopeOrderAndHelpers) {
  auto ok = base::model::Success(boost::json::value{{"id", 1}});
  EXPECT_TRUE(ok.IsSuccess());
  // The whole text is compared, which also fixes the key order code, msg, data.
  EXPECT_EQ(ok.ToJson(), R"({"code":200,"msg":"success","data":{"id":1}})");
  auto bad = base::model::Error(biz::NewBizErr("该库已存在"));
  EXPECT_FALSE(bad.IsSuccess());
  EXPECT_EQ(bad.ToJson(), R"({"code":400,"msg":"该库已存在","data":null})");
  EXPECT_EQ(base::model::ServerError().ToJson(), R"({"code":500,"msg":"server error","data":null})");
  EXPECT_EQ(base::model::JsonText(ok.ToJsonValue()), ok.ToJson());
}

TEST(JsonText, NumbersAndTextsAsBrowsersRead) {
  using base::model::JsonText;
  // Covers a double without a fraction, written as 1, both exponent forms, and the largest 64-bit
  // unsigned integer, kept to its last digit.
  boost::json::value v = {{"a", 1.5}, {"b", 1.0}, {"c", 1e21}, {"d", 0.1}, {"e", -3}, {"f", 1e-7},
                          {"u", std::uint64_t(18446744073709551615ull)}};
  EXPECT_EQ(JsonText(v), R"({"a":1.5,"b":1,"c":1e+21,"d":0.1,"e":-3,"f":1e-7,"u":18446744073709551615})");
  EXPECT_EQ(JsonText(boost::json::value("q\"\\\n\x01中")), R"("q\"\\\n\u0001中")");
  // Invalid UTF-8 (binary data of a Redis value, a truncated text) still gives parseable JSON.
  EXPECT_EQ(JsonText(boost::json::value(std::string("a\xff" "b\xe4\xb8", 5))), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

}  // namespace
