// An account's own password: changing it ends every other session of the account at once while
// the one that changed it goes on; and a password the account was given must be replaced at its
// first sign-in before anything else.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/ctx/token.hpp"
#include "base/utils/password.hpp"
#include "support/console_fixture.hpp"
#include "support/eventually.hpp"

namespace {

using login_test::Answer;
using login_test::ConsoleTest;
using namespace std::chrono_literals;

struct OwnPasswordTag {
  static constexpr const char* kSchemaPrefix = "quillon_t_ownpw";
};
using OwnPassword = ConsoleTest<OwnPasswordTag>;

constexpr const char* kChange = "/api/sys/accounts/change-password";
// Guarded requests that change nothing: one naming a code (account:del), one needing a token only.
constexpr const char* kCoded = "/api/sys/accounts/999999999";
constexpr const char* kTokenOnly = "/api/accounts/projects";

std::string ChangeBody(const std::string& oldPassword, const std::string& newPassword) {
  return boost::json::serialize(boost::json::object{{"oldPassword", oldPassword}, {"newPassword", newPassword}});
}

TEST_F(OwnPassword, AChangeEndsEveryOtherTokenOfTheAccountAndKeepsTheCallers) {
  const auto id = S().AddAccount("alice", base::utils::HashPassword("alice-pass-1"));
  S().GrantAdmin(id);
  const auto bob = S().AddAccount("bobby", base::utils::HashPassword("bobby-pass-1"));
  S().GrantAdmin(bob);
  const std::string other = S().Token("alice", "alice-pass-1");
  const std::string bobs = S().Token("bobby", "bobby-pass-1");
  // Tokens carry whole seconds: a sign-in in the same second would give the very same text.
  quillon_test::NextWholeSecond();
  const std::string caller = S().Token("alice", "alice-pass-1");
  ASSERT_NE(other, caller);

  Answer changed = S().Call("POST", kChange, caller, ChangeBody("alice-pass-1", "alice-pass-2"));
  EXPECT_EQ(boost::json::parse(changed.body), boost::json::parse(R"({"code":200,"msg":"success","data":null})"))
      << changed.body;

  const auto refused = boost::json::parse(R"({"code":501,"msg":"token error","data":null})");
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE", kCoded}, {"GET", kTokenOnly}, {"POST", kChange}, {"POST", "/api/sys/accounts/logout"}}) {
    EXPECT_EQ(boost::json::parse(S().Call(method, path, other, ChangeBody("alice-pass-2", "alice-pass-3")).body), refused)
        << "the other token, " << method << " " << path;
    EXPECT_EQ(S().Call(method, path + "?token=" + other).Code(), 501) << "in the query: " << path;
  }
  // The caller goes on: guarded routes, and changing the password once more.
  EXPECT_EQ(S().Call("DELETE", kCoded, caller).Code(), 200);
  EXPECT_EQ(S().Call("GET", kTokenOnly, caller).Code(), 200);
  EXPECT_EQ(S().Call("DELETE", kCoded, bobs).Code(), 200) << "another account's session";

  EXPECT_EQ(S().Login("alice", "alice-pass-1").Msg(), "用户名或密码错误");
  quillon_test::NextWholeSecond();
  const std::string fresh = S().Token("alice", "alice-pass-2");
  ASSERT_NE(fresh, caller);
  EXPECT_EQ(S().Call("DELETE", kCoded, fresh).Code(), 200) << "a sign-in with the new password";

  // A second change from the fresh session ends the first caller's too.
  ASSERT_EQ(S().Call("POST", kChange, fresh, ChangeBody("alice-pass-2", "alice-pass-3")).Code(), 200);
  EXPECT_EQ(S().Call("DELETE", kCoded, caller).Code(), 501);
  EXPECT_EQ(S().Call("DELETE", kCoded, fresh).Code(), 200);
}

TEST_F(OwnPassword, ANewPasswordMustDifferFromTheOldOneAndTheUserName) {
  const auto id = S().AddAccount("carol", base::utils::HashPassword("carol-pass-1"));
  const std::string token = S().Token("carol", "carol-pass-1");
  struct Case {
    std::string body, msg;
  } cases[] = {
      {ChangeBody("carol-pass-1", "carol-pass-1"), "新密码不能与旧密码相同"},
      {ChangeBody("wrong-pass-1", "carol-pass-1"), "旧密码错误"},  // the old one is checked first
  };
  for (const auto& c : cases) {
    Answer a = S().Call("POST", kChange, token, c.body);
    EXPECT_EQ(a.Code(), 400) << c.body;
    EXPECT_EQ(a.Msg(), c.msg) << c.body;
  }
  const auto id2 = S().AddAccount("dave-the-user", base::utils::HashPassword("dave-pass-1"));
  Answer asName = S().Call("POST", kChange, S().Token("dave-the-user", "dave-pass-1"), ChangeBody("dave-pass-1", "dave-the-user"));
  EXPECT_EQ(asName.Msg(), "新密码不能与用户名相同");
  EXPECT_TRUE(base::utils::VerifyPassword(S().StoredPassword(id), "carol-pass-1"));
  EXPECT_TRUE(base::utils::VerifyPassword(S().StoredPassword(id2), "dave-pass-1"));
}

// Accounts signing in with a password they were given: made by an administrator (the first
// password is the user name), flagged in the table, or older rows whose password still is the user
// name. Until the password is changed their token passes only change-password and sign-out; the
// same token then goes on, and later sign-ins are not asked again.
TEST_F(OwnPassword, AGivenPasswordMustBeChangedBeforeAnythingElse) {
  const std::string admin = S().SignedIn(9501, "pw-admin", {"account:add"});
  struct Case {
    const char* what;
    std::string username, password;
    std::function<void()> make;
  } cases[] = {
      {"made through the API", "newcomer", "newcomer",
       [&] {
         ASSERT_EQ(S().Call("POST", "/api/sys/accounts", admin, R"({"username":"newcomer"})").Code(), 200);
         EXPECT_EQ(S().Sql("SELECT must_change_password FROM t_sys_account WHERE username = 'newcomer'").rows.at(0).at(0), "1");
       }},
      {"flagged in the table", "flagged-user", "given-pass-1",
       [&] {
         auto id = S().AddAccount("flagged-user", base::utils::HashPassword("given-pass-1"));
         S().Sql("UPDATE t_sys_account SET must_change_password = 1 WHERE id = ?", {id});
       }},
      {"an older row, the user name as password", "oldtimer", "oldtimer",
       [&] { S().AddAccount("oldtimer", base::utils::HashPassword("oldtimer")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    Answer signedIn = S().Login(c.username, c.password);
    ASSERT_EQ(signedIn.Code(), 200) << signedIn.body;
    const auto& data = signedIn.Data().as_object();
    for (const char* key : {"token", "username", "menus", "permissions"}) EXPECT_TRUE(data.contains(key)) << key;
    EXPECT_EQ(data.at("mustChangePassword"), boost::json::value(true)) << signedIn.body;
    const std::string token(data.at("token").as_string());

    const auto first = boost::json::parse(R"({"code":400,"msg":"请先修改初始密码","data":null})");
    EXPECT_EQ(boost::json::parse(S().Call("GET", kTokenOnly, token).body), first);
    EXPECT_EQ(boost::json::parse(S().Call("DELETE", kCoded, token).body), first);
    EXPECT_EQ(S().Call("GET", std::string(kTokenOnly) + "?token=" + token).Msg(), "请先修改初始密码");
    // Keeping the given password, or taking the user name, is no change.
    for (const std::string& same : {c.password, c.username}) {
      Answer kept = S().Call("POST", kChange, token, ChangeBody(c.password, same));
      EXPECT_EQ(kept.Msg(), same == c.password ? "新密码不能与旧密码相同" : "新密码不能与用户名相同") << same;
    }

    Answer changed = S().Call("POST", kChange, token, ChangeBody(c.password, "chosen-pass-1"));
    ASSERT_EQ(changed.Code(), 200) << changed.body;
    EXPECT_EQ(S().Call("GET", kTokenOnly, token).Code(), 200) << "the same token, now";
    EXPECT_EQ(S().Sql("SELECT must_change_password FROM t_sys_account WHERE username = ?", {c.username}).rows.at(0).at(0),
              "0");
    Answer again = S().Login(c.username, "chosen-pass-1");
    ASSERT_EQ(again.Code(), 200) << again.body;
    EXPECT_EQ(again.Data().at("mustChangePassword"), boost::json::value(false));
    EXPECT_EQ(S().Call("GET", kTokenOnly, std::string(again.Data().at("token").as_string())).Code(), 200);
  }

  // Signing out needs no new password first.
  ASSERT_EQ(S().Call("POST", "/api/sys/accounts", admin, R"({"username":"leaver1"})").Code(), 200);
  const std::string leaver = S().Token("leaver1", "leaver1");
  EXPECT_EQ(S().Call("POST", "/api/sys/accounts/logout", leaver).Code(), 200);
  EXPECT_EQ(S().Call("GET", kTokenOnly, leaver).Code(), 501);

  // An account that chose its password is not asked.
  S().AddAccount("settled", base::utils::HashPassword("settled-pass-1"));
  EXPECT_EQ(S().Login("settled", "settled-pass-1").Data().at("mustChangePassword"), boost::json::value(false));
}

}  // namespace
