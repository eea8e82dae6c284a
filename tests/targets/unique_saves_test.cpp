// Simultaneous identical saves of a project or a project member make one row (the tables' unique
// keys); every other save answers the clear message a later save gets, never a server error.
#include <gtest/gtest.h>

#include <string>

#include "support/at_once.hpp"
#include "support/console_fixture.hpp"

namespace {

using login_test::Answer;
using login_test::ConsoleTest;

struct UniqueTag {
  static constexpr const char* kSchemaPrefix = "quillon_t_unique";
};

constexpr int kAtOnce = 50;

class UniqueSaves : public ConsoleTest<UniqueTag> {
 protected:
  void SetUp() override {
    ConsoleTest<UniqueTag>::SetUp();
    if (IsSkipped()) return;
    const auto adminId = S().AddAccount("admin", "unused");
    bobId_ = S().AddAccount("bob", "unused");
    admin_ = S().SignedIn(adminId, "admin", {"project:save", "project:member:add", "project:all"});
  }

  // n simultaneous saves: exactly one succeeds, each other one answers 400 `duplicate`.
  static void ExpectOneWinner(const std::vector<Answer>& answers, const std::string& duplicate) {
    int won = 0, lost = 0;
    for (const auto& a : answers) {
      if (a.Code() == 200) ++won;
      else if (a.Code() == 400 && a.Msg() == duplicate) ++lost;
      else ADD_FAILURE() << a.body;
    }
    EXPECT_EQ(won, 1);
    EXPECT_EQ(lost, static_cast<int>(answers.size()) - 1);
  }
  std::string Count(const std::string& sql, const std::vector<base::mysql::Arg>& args = {}) {
    return S().Sql(sql, args).rows.at(0).at(0).value_or("NULL");
  }

  std::uint64_t bobId_ = 0;
  std::string admin_;
};

TEST_F(UniqueSaves, OneProjectPerNameWhateverTheTiming) {
  const std::string body = R"({"name":"同名项目","remark":"r"})";
  ExpectOneWinner(quillon_test::AtOnce(kAtOnce, [&](int) { return S().Call("POST", "/api/projects", admin_, body); }),
                  "该项目已存在");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM t_project WHERE name = ?", {"同名项目"}), "1");

  // One after the other, too; another name is another project.
  Answer again = S().Call("POST", "/api/projects", admin_, body);
  EXPECT_EQ(again.Code(), 400);
  EXPECT_EQ(again.Msg(), "该项目已存在");
  EXPECT_EQ(S().Call("POST", "/api/projects", admin_, R"({"name":"另一个"})").Code(), 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM t_project"), "2");
}

TEST_F(UniqueSaves, OneMembershipPerAccountWhateverTheTiming) {
  ASSERT_EQ(S().Call("POST", "/api/projects", admin_, R"({"name":"p"})").Code(), 200);
  const std::string project = Count("SELECT id FROM t_project WHERE name = 'p'");
  const std::string body =
      boost::json::serialize(boost::json::object{{"projectId", std::stoull(project)}, {"accountId", bobId_}});
  ExpectOneWinner(quillon_test::AtOnce(
                      kAtOnce, [&](int) { return S().Call("POST", "/api/projects/" + project + "/members", admin_, body); }),
                  "该成员已存在");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM t_project_member WHERE project_id = ?", {project}), "1");
}

}  // namespace
