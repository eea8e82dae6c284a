// Turning one right into others: an account that may only add resources (resource:add) tries to
// make itself an administrator by renaming permission codes (the code of an existing resource
// freed, its own resource renamed to a right it lacks, then signing in again to collect it) or by
// creating a second resource with a right's code. Each step is refused, nothing changes in the
// console database, and the account ends with no more than it had.
#include <gtest/gtest.h>

#include "attack/attack_fixture.hpp"

namespace {

using attack::Answer;
using attack::Attack;
using attack::Fingerprint;

TEST_F(Attack, AddingResourcesCannotMintOrRenameARight) {
  const auto id = S().AddAccount("mallory", base::utils::Md5("mallory-pass-1"));
  const auto role = S().Sql("INSERT INTO t_sys_role (name, code, status, remark) VALUES ('adders', 'ADDERS', 1, '')")
                        .lastInsertId;
  S().Sql("INSERT INTO t_sys_role_resource (role_id, resource_id, creator) SELECT ?, id, 'x' FROM t_sys_resource "
          "WHERE code = 'resource:add'",
          {role});
  S().Sql("INSERT INTO t_sys_account_role (account_id, role_id, creator) VALUES (?, ?, 'x')", {id, role});
  const std::string token = S().Token("mallory", "mallory-pass-1");
  auto save = [&](const boost::json::object& body) {
    return S().Call("POST", "/api/sys/resources", token, boost::json::serialize(body));
  };
  auto idOf = [&](const std::string& code) {
    return std::stoull(S().Sql("SELECT id FROM t_sys_resource WHERE code = ?", {code}).rows.at(0).at(0).value());
  };
  // Its own resource, which it may create.
  ASSERT_EQ(save({{"code", "mallory:own"}, {"name", "own"}, {"type", 2}}).Code(), 200);
  const auto own = idOf("mallory:own");
  const auto target = idOf("account:saveRoles");

  S().WaitBackground();  // the sign-in's bookkeeping is written
  std::string before = Fingerprint(S());
  struct Case {
    const char* what;
    boost::json::object body;
    const char* msg;
  } cases[] = {
      {"free the right's code", {{"id", target}, {"code", "account:saveRoles-old"}, {"name", "x"}, {"type", 2}},
       "资源的code创建后不可修改"},
      {"rename its own resource to the right", {{"id", own}, {"code", "account:saveRoles"}, {"name", "x"}, {"type", 2}},
       "资源的code创建后不可修改"},
      {"a second resource with the right's code", {{"code", "account:saveRoles"}, {"name", "x"}, {"type", 2}},
       "该code已存在"},
      {"the code in other letter case", {{"code", "ACCOUNT:SAVEROLES"}, {"name", "x"}, {"type", 2}}, "该code已存在"},
      {"the code with a trailing blank", {{"code", "account:saveRoles "}, {"name", "x"}, {"type", 2}}, "该code已存在"},
  };
  for (const auto& c : cases) {
    Answer a = save(c.body);
    EXPECT_EQ(a.Code(), 400) << c.what << ": " << a.body;
    EXPECT_EQ(a.Msg(), c.msg) << c.what;
  }
  EXPECT_EQ(Fingerprint(S()), before);

  // Signing in again brings no new right: giving itself the administrator role is refused.
  quillon_test::NextWholeSecond();
  Answer again = S().Login("mallory", "mallory-pass-1");
  ASSERT_EQ(again.Code(), 200) << again.body;
  S().WaitBackground();
  before = Fingerprint(S());
  const auto& codes = again.Data().at("permissions").as_array();
  ASSERT_EQ(codes.size(), 1u) << again.body;
  EXPECT_EQ(codes[0].as_string(), "resource:add");
  const std::string admin = S().Sql("SELECT id FROM t_sys_role WHERE code = 'ADMIN'").rows.at(0).at(0).value();
  boost::json::object roles{{"Id", id}, {"RoleIds", admin}};
  Answer grab = S().Call("POST", "/api/sys/accounts/roles", std::string(again.Data().at("token").as_string()),
                         boost::json::serialize(roles));
  EXPECT_EQ(grab.Code(), 501) << grab.body;
  EXPECT_EQ(Fingerprint(S()), before);
}

}  // namespace
