#include "server/common/store_failure.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/mysql/error.hpp"

namespace {

using server::common::AnswerFailureAs;
using server::common::AnswerFailureWithCause;
using server::common::RaiseIfFailed;

// The text and code a step's failure answers with; "" when it passed.
template <class F>
std::pair<int, std::string> Answer(F&& step) {
  try {
    step();
    return {0, ""};
  } catch (const base::biz::BizError& e) {
    return {e.Code(), e.Error()};
  }
}

TEST(StoreFailure, ServicesAnswerStorageFailuresInTheUsersWords) {
  const auto storage = [] { throw base::mysql::Error(1146, "Table 'x.t' doesn't exist"); };
  EXPECT_EQ(Answer([&] { AnswerFailureAs("保存项目失败", storage); }), std::make_pair(400, std::string("保存项目失败")));
  EXPECT_EQ(Answer([&] { AnswerFailureWithCause("保存环境失败：", storage); }),
            std::make_pair(400, std::string("保存环境失败：Table 'x.t' doesn't exist")));
  // Any other failure of a store counts as storage; an answer meant for the user passes as it is.
  EXPECT_EQ(Answer([&] { AnswerFailureAs("删除失败", [] { throw std::runtime_error("lost"); }); }),
            std::make_pair(400, std::string("删除失败")));
  EXPECT_EQ(Answer([&] { AnswerFailureAs("删除失败", [] { throw base::biz::ClientError("该成员已存在"); }); }),
            std::make_pair(400, std::string("该成员已存在")));
  EXPECT_EQ(AnswerFailureAs("查询失败", [] { return 7; }), 7);
}

TEST(StoreFailure, StoresRaiseTheErrorValueWithItsCode) {
  EXPECT_NO_THROW(RaiseIfFailed(base::model::Err{}));
  try {
    RaiseIfFailed(base::model::Err::New("Duplicate entry", 1062));
    ADD_FAILURE() << "not raised";
  } catch (const base::mysql::Error& e) {
    EXPECT_EQ(e.Code(), 1062u);
    EXPECT_STREQ(e.what(), "Duplicate entry");
  }
}

}  // namespace
