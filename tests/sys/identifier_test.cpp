// Control characters in stored identifiers (user names, role codes, resource codes), through HTTP
// against the real console schema.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "server/sys/identifier.hpp"
#include "sys/admin_fixture.hpp"

namespace {

using sys_test::AdminApiTest;
using sys_test::AdminServer;
namespace json = boost::json;

// Every control character of U+0000–U+001F and U+007F, at the start, inside and at the end.
std::vector<std::string> WithControlCharacters(const std::string& base) {
  std::vector<std::string> out;
  for (int c = 0; c < 0x20; ++c) out.push_back(base.substr(0, 2) + std::string(1, static_cast<char>(c)) + base.substr(2));
  out.push_back(std::string(1, '\0') + base);
  out.push_back(base + "\x7f");
  out.push_back(base + "\n");
  return out;
}

// Letters of any script, blanks, punctuation and characters beyond U+007F are no control characters.
const std::vector<std::string> kAccepted = {"abcd", "一二三四", "a b-c_d.e", "ÅÉÎõ", "~!@#", "a\xc2\x85z", "😀😀😀😀"};

TEST(Identifier, ControlCharactersAreExactlyU0000ToU001FAndU007F) {
  for (const auto& s : WithControlCharacters("abcd")) EXPECT_TRUE(server::sys::HasControlChar(s)) << json::serialize(json::value(s));
  for (const auto& s : kAccepted) EXPECT_FALSE(server::sys::HasControlChar(s)) << s;
  EXPECT_FALSE(server::sys::HasControlChar(""));
}

class IdentifierApiTest : public AdminApiTest {
 protected:
  void SetUp() override {
    AdminApiTest::SetUp();
    if (IsSkipped()) return;
    admin_ = S().SignIn(9301, "id-admin", AdminServer::AllCodes());
  }
  sys_test::Answer Post(const std::string& path, const json::object& body) {
    return S().Call("POST", path, admin_, json::serialize(body));
  }
  std::string Count(const std::string& sql) { return S().Sql(sql).rows.at(0).at(0).value_or(""); }

  std::string admin_;
};

TEST_F(IdentifierApiTest, RefusedInUserNamesRoleCodesAndResourceCodes) {
  struct Case {
    const char* what;
    std::string path;
    std::function<json::object(const std::string&)> body;
    std::string message;
    std::string count;  // rows of the table
  };
  const std::vector<Case> cases = {
      {"account", "/api/sys/accounts", [](const std::string& v) { return json::object{{"username", v}}; },
       "Key: 'AccountCreateForm.Username' Error:Field validation for 'Username' failed on the 'nocontrol' tag",
       "SELECT count(*) FROM t_sys_account"},
      {"role", "/api/sys/roles", [](const std::string& v) { return json::object{{"name", "n"}, {"code", v}}; },
       "Key: 'RoleForm.Code' Error:Field validation for 'Code' failed on the 'nocontrol' tag",
       "SELECT count(*) FROM t_sys_role"},
      {"resource", "/api/sys/resources",
       [](const std::string& v) { return json::object{{"name", "n"}, {"code", v}, {"type", 2}}; },
       "Key: 'ResourceForm.Code' Error:Field validation for 'Code' failed on the 'nocontrol' tag",
       "SELECT count(*) FROM t_sys_resource"},
  };
  for (const auto& c : cases) {
    const std::string before = Count(c.count);
    for (const auto& bad : WithControlCharacters("abcd")) {
      auto a = Post(c.path, c.body(bad));
      EXPECT_EQ(a.Code(), 400) << c.what << " " << json::serialize(json::value(bad));
      EXPECT_EQ(a.Msg(), c.message) << c.what << " " << json::serialize(json::value(bad));
    }
    EXPECT_EQ(Count(c.count), before) << c.what << ": nothing stored";
    int n = 0;
    for (const auto& good : kAccepted) {
      // Role codes are upper-cased and resource codes must be unique: vary them a little.
      auto a = Post(c.path, c.body(good + std::to_string(n++)));
      EXPECT_EQ(a.Code(), 200) << c.what << " " << good << ": " << a.body;
    }
  }
}

// A code fixed at creation is not written by an edit, so an edit is not refused for it: a row stored
// before the check keeps its edits.
TEST_F(IdentifierApiTest, RoleEditsIgnoreTheFixedCode) {
  auto id = S().LastInsertIdOf("INSERT INTO t_sys_role (name, code, status, remark) VALUES ('old', 'OLD\\0X', 1, '')");
  auto a = Post("/api/sys/roles", {{"id", id}, {"name", "renamed"}, {"code", std::string("OLD\0X", 5)}});
  ASSERT_EQ(a.Code(), 200) << a.body;
  EXPECT_EQ(S().Sql("SELECT name FROM t_sys_role WHERE id = ?", {id}).rows.at(0).at(0), "renamed");
}

// A resource code is fixed at creation, as a role's is: an edit that keeps a bad stored code is
// accepted (its other fields change), one naming another code is refused.
TEST_F(IdentifierApiTest, ResourceEditsKeepTheFixedCode) {
  auto id = S().LastInsertIdOf(
      "INSERT INTO t_sys_resource (pid, type, status, code, name, weight, meta) VALUES (0, 2, 1, 'bad\\tcode', 'r', 1, 'null')");
  auto kept = Post("/api/sys/resources", {{"id", id}, {"name", "r2"}, {"code", "bad\tcode"}, {"type", 2}});
  ASSERT_EQ(kept.Code(), 200) << kept.body;
  EXPECT_EQ(S().Sql("SELECT name FROM t_sys_resource WHERE id = ?", {id}).rows.at(0).at(0), "r2");
  auto renamed = Post("/api/sys/resources", {{"id", id}, {"name", "r3"}, {"code", "good:code"}, {"type", 2}});
  EXPECT_EQ(renamed.Msg(), "资源的code创建后不可修改");
  EXPECT_EQ(S().Sql("SELECT code FROM t_sys_resource WHERE id = ?", {id}).rows.at(0).at(0), "bad\tcode");
}

}  // namespace
