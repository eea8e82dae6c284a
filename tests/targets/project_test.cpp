// Projects, environments and members through HTTP against the real console.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ctx/permission.hpp"
#include "base/ctx/token.hpp"
#include "support/console_fixture.hpp"

namespace {

using login_test::Answer;
using login_test::ConsoleTest;

// Drives the console's project, environment and member routes over HTTP, then often reads the
// MySQL tables directly, so that both the answer and the stored rows are checked. The fixture
// signs in an administrator with every permission the tests here rely on and bob with none; its
// helpers write as the administrator and read the project list with whichever token a test passes.
// Tests build their state through these helpers, act on a route, and compare codes, names or rows.
// Several expect exact row counts, so they depend on each test starting with empty project tables.
struct ProjectTag {
  static constexpr const char* kSchemaPrefix = "quillon_t_project";
};

class Projects : public ConsoleTest<ProjectTag> {
 protected:
  void SetUp() override {
    ConsoleTest<ProjectTag>::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked again
    // here; otherwise the lines below would use a console that was not set up.
    if (IsSkipped()) return;
    adminId_ = S().AddAccount("admin", "unused");
    bobId_ = S().AddAccount("bob", "unused");
    // Carol gets an account but no token: most tests only need her as a second member, and the one
    // that acts as her signs her in with its own permission list.
    carolId_ = S().AddAccount("carol", "unused");
    // Tokens as sign-in leaves them (signing in itself is covered by the sign-in tests). The
    // administrator works on every project; bob only on those he is a member of.
    admin_ = S().SignedIn(adminId_, "admin", {"project:save", "project:env:save", "project:member:add",
                                              "project:member:del", "project:all"});
    // With no permission codes at all, bob's refusals come from the permission check and his
    // successes show that a route needs no code.
    bob_ = S().SignedIn(bobId_, "bob", {});
  }

  // Creates a project as the administrator and finds its id by name in the table, since the answer
  // is not used for it. A failed save is only recorded by EXPECT_EQ; the lookup then finds no row
  // and at(0) throws, which ends the test.
  std::uint64_t NewProject(const std::string& name, const std::string& remark = "") {
    Answer a = S().Call("POST", "/api/projects", admin_,
                        boost::json::serialize(boost::json::object{{"name", name}, {"remark", remark}}));
    EXPECT_EQ(a.Code(), 200) << a.body;
    auto r = S().Sql("SELECT id FROM t_project WHERE name = ? ORDER BY id DESC LIMIT 1", {name});
    return std::stoull(r.rows.at(0).at(0).value());
  }

  // Returns the answer unjudged, so tests can use it for refusals as well as for successes. The
  // username goes into the body only when one is given.
  Answer AddMember(std::uint64_t projectId, std::uint64_t accountId, const std::string& username = "") {
    boost::json::object body{{"projectId", projectId}, {"accountId", accountId}};
    if (!username.empty()) body["username"] = username;
    // The path's project id is not read: the body names the project.
    return S().Call("POST", "/api/projects/999/members", admin_, boost::json::serialize(body));
  }

  // Keeps the names in the order of the answer, so comparing the result with a Names value checks
  // the sorting too. as_array() accepts nothing but a JSON array, so an account without projects
  // must get an empty list and not null.
  std::vector<std::string> MyProjects(const std::string& token) {
    Answer a = S().Call("GET", "/api/accounts/projects", token);
    EXPECT_EQ(a.Code(), 200) << a.body;
    std::vector<std::string> names;
    for (const auto& p : a.Data().as_array()) {
      EXPECT_EQ(p.as_object().size(), 3u) << "id, name, remark only: " << a.body;
      names.emplace_back(p.at("name").as_string());
    }
    return names;
  }

  std::uint64_t adminId_ = 0, bobId_ = 0, carolId_ = 0;
  std::string admin_, bob_;
};

using Names = std::vector<std::string>;

TEST_F(Projects, UserSeesMemberProjectsNewestFirst) {
  // The id of beta is not kept because bob never joins it; its absence from his list shows that
  // membership decides what he sees.
  auto p1 = NewProject("alpha");
  NewProject("beta");
  auto p3 = NewProject("gamma");
  EXPECT_EQ(MyProjects(bob_), Names{}) << "a member of nothing gets an empty list";
  EXPECT_EQ(S().Call("GET", "/api/accounts/projects", bob_).Data().as_array().size(), 0u);

  // Joined gamma first: the list still comes newest project first, not newest membership first.
  ASSERT_EQ(AddMember(p3, bobId_).Code(), 200);
  ASSERT_EQ(AddMember(p1, bobId_).Code(), 200);
  EXPECT_EQ(MyProjects(bob_), (Names{"gamma", "alpha"}));

  // Unlike adding, deleting sends no body, so here the ids in the path do count.
  ASSERT_EQ(S().Call("DELETE", "/api/projects/" + std::to_string(p3) + "/members/" + std::to_string(bobId_), admin_)
                .Code(),
            200);
  EXPECT_EQ(MyProjects(bob_), Names{"alpha"});
}

TEST_F(Projects, ListPagesAndFiltersByQuery) {
  for (const char* n : {"p1", "p2", "p3"}) NewProject(n, "r");
  // Three projects with a page size of 2: total counts all 3 matches while the list holds only p3
  // and p2, which leaves p1 for page 2.
  Answer all = S().Call("GET", "/api/projects?pageNum=1&pageSize=2", admin_);
  ASSERT_EQ(all.Code(), 200) << all.body;
  EXPECT_EQ(all.Data().at("total").to_number<int>(), 3);
  ASSERT_EQ(all.Data().at("list").as_array().size(), 2u);
  EXPECT_EQ(all.Data().at("list").as_array()[0].at("name").as_string(), "p3");

  Answer one = S().Call("GET", "/api/projects?Name=p2", admin_);
  ASSERT_EQ(one.Data().at("total").to_number<int>(), 1) << one.body;
  EXPECT_EQ(one.Data().at("list").as_array()[0].at("creator").as_string(), "admin");

  Answer none = S().Call("GET", "/api/projects?Name=nothing", admin_);
  // Comparing the whole serialized data pins down the exact shape of an empty page: both keys are
  // present, and list is [] and not null.
  EXPECT_EQ(boost::json::serialize(none.Data()), R"({"total":0,"list":[]})");
}

TEST_F(Projects, EditingChangesTheRemarkButNeverTheName) {
  auto id = NewProject("alpha", "old remark");
  // The id in the body turns the same route from a create into an edit. The new name is accepted
  // without an error but is not stored.
  Answer a = S().Call("POST", "/api/projects", admin_,
                      boost::json::serialize(boost::json::object{{"id", id}, {"name", "renamed"}, {"remark", "new remark"}}));
  ASSERT_EQ(a.Code(), 200) << a.body;
  auto r = S().Sql("SELECT name, remark, modifier FROM t_project WHERE id = ?", {id});
  EXPECT_EQ(r.rows.at(0).at(0), "alpha");
  EXPECT_EQ(r.rows.at(0).at(1), "new remark");
  EXPECT_EQ(r.rows.at(0).at(2), "admin");
  // Still one row, so the differing name did not lead to a second project being inserted.
  EXPECT_EQ(S().Sql("SELECT count(*) FROM t_project").rows[0][0], "1");
}

TEST_F(Projects, SavingNeedsThePermissionCode) {
  Answer a = S().Call("POST", "/api/projects", bob_, R"({"name":"x"})");
  EXPECT_EQ(a.Code(), 501);
  EXPECT_EQ(a.Msg(), "token error");
  EXPECT_EQ(S().Call("GET", "/api/projects").Code(), 501) << "no token";
  // The count shows that bob's save was refused before anything was inserted, not merely answered
  // with an error.
  EXPECT_EQ(S().Sql("SELECT count(*) FROM t_project").rows[0][0], "0");
}

// An account that may create projects but not see every project is made a member of what it
// creates, or it could not see it; a holder of project:all is not.
TEST_F(Projects, ACreatorWithoutAllProjectsBecomesItsMember) {
  // This token holds project:save without project:all, the one combination that needs a membership
  // to see its own project.
  const std::string carol = S().SignedIn(carolId_, "carol", {"project:save"});
  Answer made = S().Call("POST", "/api/projects", carol, R"({"name":"carols"})");
  ASSERT_EQ(made.Code(), 200) << made.body;
  EXPECT_EQ(MyProjects(carol), Names{"carols"});
  Answer listed = S().Call("GET", "/api/projects", carol);
  ASSERT_EQ(listed.Code(), 200) << listed.body;
  EXPECT_EQ(listed.Data().at("total").to_number<int>(), 1) << listed.body;
  NewProject("admins");
  // Carol's own membership is the single row. Had the administrator been enrolled in "admins" as
  // well, the count would be 2.
  EXPECT_EQ(S().Sql("SELECT count(*) FROM t_project_member").rows[0][0], "1");
}

TEST_F(Projects, EnvironmentPostedTwiceMakesTwo) {
  auto p = NewProject("alpha");
  auto q = NewProject("beta");
  const std::string body = boost::json::serialize(boost::json::object{{"name", "prod"}, {"projectId", p}});
  // The path's project id is not read.
  ASSERT_EQ(S().Call("POST", "/api/projects/0/envs", admin_, body).Code(), 200);
  // The identical body is accepted again: an environment name may repeat within a project, whereas
  // a repeated membership is refused.
  ASSERT_EQ(S().Call("POST", "/api/projects/0/envs", admin_, body).Code(), 200);
  ASSERT_EQ(S().Call("POST", "/api/projects/0/envs", admin_,
                     boost::json::serialize(boost::json::object{{"name", "test"}, {"projectId", p}}))
                .Code(),
            200);
  // This environment belongs to the other project, so the list below also proves that it is
  // filtered by project.
  ASSERT_EQ(S().Call("POST", "/api/projects/0/envs", admin_,
                     boost::json::serialize(boost::json::object{{"name", "other"}, {"projectId", q}}))
                .Code(),
            200);

  Answer envs = S().Call("GET", "/api/projects/" + std::to_string(p) + "/envs", admin_);
  ASSERT_EQ(envs.Code(), 200) << envs.body;
  Names names;
  for (const auto& e : envs.Data().as_array()) names.emplace_back(e.at("name").as_string());
  // Newest first: the inserts for this project were prod, prod, test, so test leads.
  EXPECT_EQ(names, (Names{"test", "prod", "prod"}));
  EXPECT_EQ(S().Call("GET", "/api/projects/abc/envs", admin_).Data().as_array().size(), 0u)
      << "an id that is no number names no project";
}

// Environments and members are only ever inserted: the database assigns their ids and the server
// stamps them, whatever the body says. A client id as large as the column allows once made every
// later insert into the table fail.
TEST_F(Projects, InsertOnlySavesIgnoreTheBodysIdAndStamps) {
  auto p = NewProject("alpha");
  const std::string forged =
      R"("creator":"mallory","creatorId":77,"createTime":"2001-02-03T04:05:06Z")";
  // Stores one environment to obtain an id that is already taken, which a case below then asks
  // for. The lambda uses EXPECT_EQ because the ASSERT macros return without a value and cannot be
  // used in a function that returns one.
  const std::string existingEnv = [&] {
    EXPECT_EQ(S().Call("POST", "/api/projects/0/envs", admin_,
                       R"({"name":"first","projectId":)" + std::to_string(p) + "}")
                  .Code(),
              200);
    return S().Sql("SELECT id FROM t_project_env").rows.at(0).at(0).value();
  }();

  // The strings are pieces of JSON text that the loop joins into one body, so fields carries no
  // braces and id is written as a bare number.
  struct Case {
    const char* table;
    std::string path;
    std::string fields;  // what the row needs besides the id
    std::string id;      // the id the body asks for
  };
  const std::string pj = std::to_string(p);
  // The ids cover three situations: 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit
  // value; existingEnv belongs to a stored row; and 4000000000 is free but far above what the
  // table has reached.
  const std::vector<Case> cases = {
      {"t_project_env", "/api/projects/0/envs", R"("name":"prod","projectId":)" + pj, "18446744073709551615"},
      {"t_project_env", "/api/projects/0/envs", R"("name":"test","projectId":)" + pj, existingEnv},
      {"t_project_env", "/api/projects/0/envs", R"("name":"dev","projectId":)" + pj, "4000000000"},
      {"t_project_member", "/api/projects/0/members",
       R"("accountId":)" + std::to_string(bobId_) + R"(,"projectId":)" + pj, "18446744073709551615"},
      {"t_project_member", "/api/projects/0/members",
       R"("accountId":)" + std::to_string(carolId_) + R"(,"projectId":)" + pj, "4000000000"},
  };
  for (const auto& c : cases) {
    Answer a = S().Call("POST", c.path, admin_, "{\"id\":" + c.id + "," + c.fields + "," + forged + "}");
    ASSERT_EQ(a.Code(), 200) << c.table << " id " << c.id << ": " << a.body;
    // Sorting by id in descending order makes a large id taken from the body come out first, so it
    // would be the very row checked here.
    auto newest = S().Sql(std::string("SELECT id, creator, creator_id, create_time FROM ") + c.table +
                          " ORDER BY id DESC LIMIT 1");
    ASSERT_EQ(newest.rows.size(), 1u);
    // The few rows inserted so far have small ids, so a bound of 1000 separates them clearly from
    // the large ids requested.
    EXPECT_LT(std::stoull(newest.rows[0][0].value()), 1000u) << c.table << ": the database chose the id";
    EXPECT_EQ(newest.rows[0][1], "admin") << c.table;
    EXPECT_EQ(newest.rows[0][2], std::to_string(adminId_)) << c.table;
    // rfind with position 0 returns 0 only when the text starts with "2001-", so any other result
    // means the forged year was not stored.
    EXPECT_NE(newest.rows[0][3].value_or("").rfind("2001-", 0), 0u) << c.table << ": the server's time";
  }
  // One environment from the setup plus three cases make 4. If the case with the taken id had
  // overwritten that row, there would be only 3.
  EXPECT_EQ(S().Sql("SELECT count(*) FROM t_project_env").rows[0][0], "4");
  EXPECT_EQ(S().Sql("SELECT count(*) FROM t_project_member").rows[0][0], "2");
  // Later inserts still work: the tables' next ids are untouched.
  EXPECT_EQ(S().Call("POST", "/api/projects/0/envs", admin_, R"({"name":"after","projectId":)" + pj + "}").Code(), 200);
  EXPECT_EQ(AddMember(p, adminId_).Code(), 200);
}

// An edit names its row by id, but who created the row and when stay as stored.
TEST_F(Projects, EditingKeepsTheCreationStamps) {
  auto id = NewProject("alpha", "old");
  // Read before the edit, since the stamps are set by the server and the test can only compare
  // them with their earlier values.
  auto before = S().Sql("SELECT creator, creator_id, create_time FROM t_project WHERE id = ?", {id});
  Answer a = S().Call("POST", "/api/projects", admin_,
                      R"({"id":)" + std::to_string(id) +
                          R"(,"remark":"new","creator":"mallory","creatorId":77,"createTime":"2001-02-03T04:05:06Z"})");
  ASSERT_EQ(a.Code(), 200) << a.body;
  auto after = S().Sql("SELECT creator, creator_id, create_time, remark FROM t_project WHERE id = ?", {id});
  EXPECT_EQ(after.rows.at(0).at(0), before.rows.at(0).at(0));
  EXPECT_EQ(after.rows[0][1], before.rows[0][1]);
  EXPECT_EQ(after.rows[0][2], before.rows[0][2]);
  // The changed remark proves that the edit reached the row, so the equal stamps above are not
  // just the result of nothing being written.
  EXPECT_EQ(after.rows[0][3], "new");
}

TEST_F(Projects, MemberRules) {
  auto p = NewProject("alpha");
  auto q = NewProject("beta");

  Answer first = AddMember(p, bobId_, "someone-else");
  ASSERT_EQ(first.Code(), 200) << first.body;
  auto stored = S().Sql("SELECT username, creator FROM t_project_member WHERE project_id = ? AND account_id = ?",
                        {p, bobId_});
  ASSERT_EQ(stored.rows.size(), 1u);
  EXPECT_EQ(stored.rows[0][0], "bob") << "the account's own name, whatever the body said";
  EXPECT_EQ(stored.rows[0][1], "admin");

  // The refusal depends on the pair of project and account, which is why the same account can
  // still join the second project below.
  Answer twice = AddMember(p, bobId_);
  EXPECT_EQ(twice.Code(), 400);
  EXPECT_EQ(twice.Msg(), "该成员已存在");
  EXPECT_EQ(AddMember(q, bobId_).Code(), 200) << "another project is fine";

  // Both an unknown id and 0 name no account, and they get the same message.
  for (std::uint64_t missing : {std::uint64_t{987654}, std::uint64_t{0}}) {
    Answer a = AddMember(p, missing);
    EXPECT_EQ(a.Code(), 400);
    EXPECT_EQ(a.Msg(), "账号不存在") << missing;
  }
  // Leaving accountId out altogether ends in the same refusal as sending 0.
  EXPECT_EQ(S().Call("POST", "/api/projects/1/members", admin_, R"({"projectId":1})").Msg(), "账号不存在");

  // A member of project 0 (no project) is not mistaken for a member of some project.
  EXPECT_EQ(AddMember(0, carolId_).Code(), 200);
  EXPECT_EQ(AddMember(p, carolId_).Code(), 200);

  // Read with bob's token, so listing members needs none of the permission codes.
  Answer members = S().Call("GET", "/api/projects/" + std::to_string(p) + "/members", bob_);
  ASSERT_EQ(members.Code(), 200) << members.body;
  // Bob and carol in this project make 2; bob's row in the other project and carol's row for
  // project 0 must not be counted.
  EXPECT_EQ(members.Data().at("total").to_number<int>(), 2);
  EXPECT_EQ(members.Data().at("list").as_array()[0].at("username").as_string(), "carol") << "newest first";
}

TEST_F(Projects, DeletingAMemberRemovesOnlyThatRow) {
  auto p = NewProject("alpha");
  auto q = NewProject("beta");
  ASSERT_EQ(AddMember(p, bobId_).Code(), 200);
  ASSERT_EQ(AddMember(q, bobId_).Code(), 200);
  ASSERT_EQ(AddMember(p, carolId_).Code(), 200);

  const std::string path = "/api/projects/" + std::to_string(p) + "/members/" + std::to_string(bobId_);
  // Bob is refused even though the membership is his own. The row has to survive this call for the
  // next one to have something to delete.
  EXPECT_EQ(S().Call("DELETE", path, bob_).Code(), 501) << "needs project:member:del";
  EXPECT_EQ(S().Call("DELETE", path, admin_).Code(), 200);
  EXPECT_EQ(S().Call("DELETE", path, admin_).Code(), 200) << "deleting what is gone succeeds";
  EXPECT_EQ(S().Call("DELETE", "/api/projects/0/members/0", admin_).Code(), 200);

  // Ordered by id, the remaining rows are bob in the second project and then carol in the first.
  // Checking the project of one and the account of the other is enough to tell them from the
  // deleted row.
  auto left = S().Sql("SELECT project_id, account_id FROM t_project_member ORDER BY id");
  ASSERT_EQ(left.rows.size(), 2u);
  EXPECT_EQ(left.rows[0][0], std::to_string(q));
  EXPECT_EQ(left.rows[1][1], std::to_string(carolId_));

  // The server's log has to name both ids of the deletion in exactly this form, quotes included.
  EXPECT_NE(S().LogText().find("--> \"projectId: " + std::to_string(p) + ", accountId: " + std::to_string(bobId_) + "\""),
            std::string::npos);
}

TEST_F(Projects, DeletedAccountStaysInTheMemberList) {
  auto p = NewProject("alpha");
  ASSERT_EQ(AddMember(p, bobId_).Code(), 200);
  // Removes the account directly in the database, which leaves the membership row in place. A
  // member list that required a matching account row would lose bob here.
  S().Sql("DELETE FROM t_sys_account WHERE id = ?", {bobId_});
  Answer members = S().Call("GET", "/api/projects/" + std::to_string(p) + "/members", admin_);
  ASSERT_EQ(members.Data().at("total").to_number<int>(), 1) << members.body;
  EXPECT_EQ(members.Data().at("list").as_array()[0].at("username").as_string(), "bob");
}

// Project and environment names are labels that other records copy and that no route edits
// later: control characters are refused there as in other identifiers.
TEST_F(Projects, NamesRefuseControlCharacters) {
  auto p = NewProject("alpha");
  const std::string pj = std::to_string(p);
  // The explicit length 3 keeps the NUL inside the string; without it the text would end after
  // "a". The others cover a newline, 0x1f as the last control character before the space, and
  // 0x7f.
  for (const std::string& bad : {std::string("a\0b", 3), std::string("a\nb"), std::string("\x1f"), std::string("ab\x7f")}) {
    // Serializing adds the quotes and escapes the control characters, so the result can be joined
    // into the bodies below as a complete JSON value.
    const std::string name = boost::json::serialize(boost::json::value(bad));
    Answer project = S().Call("POST", "/api/projects", admin_, R"({"name":)" + name + "}");
    EXPECT_EQ(project.Msg(), "Key: 'Project.Name' Error:Field validation for 'Name' failed on the 'nocontrol' tag") << name;
    Answer env = S().Call("POST", "/api/projects/0/envs", admin_, R"({"name":)" + name + R"(,"projectId":)" + pj + "}");
    EXPECT_EQ(env.Msg(), "Key: 'ProjectEnv.Name' Error:Field validation for 'Name' failed on the 'nocontrol' tag") << name;
    // An edit never writes the name, so it is not refused for one.
    Answer edit = S().Call("POST", "/api/projects", admin_, R"({"id":)" + pj + R"(,"name":)" + name + R"(,"remark":"r"})");
    EXPECT_EQ(edit.Code(), 200) << edit.body;
  }
  // Only alpha remains after four refused creates and four accepted edits.
  EXPECT_EQ(S().Sql("SELECT count(*) FROM t_project").rows[0][0], "1");
  EXPECT_EQ(S().Sql("SELECT count(*) FROM t_project_env").rows[0][0], "0");
  // A space and non-ASCII letters are allowed, so the rule covers control characters and not
  // everything outside plain ASCII.
  EXPECT_EQ(S().Call("POST", "/api/projects/0/envs", admin_, R"({"name":"生产 环境","projectId":)" + pj + "}").Code(), 200);
}

}  // namespace
