// Role administration through HTTP against the real console schema.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "sys/admin_fixture.hpp"

namespace {

using sys_test::AdminApiTest;
using sys_test::AdminServer;
namespace json = boost::json;

class RoleApiTest : public AdminApiTest {
 protected:
  void SetUp() override {
    AdminApiTest::SetUp();
    // Without this, a skipped run would go on to sign in on a server that may not be there.
    if (IsSkipped()) return;
    admin_ = S().SignIn(9201, "role-admin", AdminServer::AllCodes());
  }

  sys_test::Answer SaveRole(const json::object& body) {
    return S().Call("POST", "/api/sys/roles", admin_, json::serialize(body));
  }
  // If several roles share a code, the newest one wins; 0 means there is none.
  std::uint64_t RoleId(const std::string& code) {
    auto r = S().Sql("SELECT id FROM t_sys_role WHERE code = ? ORDER BY id DESC", {code});
    return r.rows.empty() ? 0 : std::stoull(*r.rows[0][0]);
  }
  // Has no answer for an unknown code: rows[0] is read unchecked, so pass codes known to be
  // seeded.
  std::uint64_t ResId(const std::string& code) {
    return std::stoull(*S().Sql("SELECT id FROM t_sys_resource WHERE code = ?", {code}).rows[0][0]);
  }
  // Ordered by the id of the grant row and not by resource, so the result shows which grants were
  // kept and in what order new ones were added.
  std::vector<std::uint64_t> Granted(std::uint64_t role) {
    std::vector<std::uint64_t> ids;
    for (const auto& row : S().Sql("SELECT resource_id FROM t_sys_role_resource WHERE role_id = ? ORDER BY id", {role}).rows)
      ids.push_back(std::stoull(*row[0]));
    return ids;
  }

  std::string admin_;
};

TEST_F(RoleApiTest, NewRolesAreEnabledWithAnUpperCaseCodeThatEditsCannotChange) {
  ASSERT_EQ(SaveRole({{"name", "开发"}, {"code", "common_dev"}, {"remark", "r1"}, {"status", 0}}).Code(), 200);
  auto id = RoleId("COMMON_DEV");
  ASSERT_NE(id, 0u);
  // Queries anew at each call, so the same lambda shows the row before and after the edit. The
  // indexes follow the select list: 0 code, 1 status, 2 remark, 3 name, 4 type, 5 creator.
  auto row = [&] { return S().Sql("SELECT code, status, remark, name, type, creator FROM t_sys_role WHERE id = ?", {id}).rows[0]; };
  // The form asked for status 0, yet the new role is stored as enabled.
  EXPECT_EQ(*row()[1], "1");
  EXPECT_EQ(*row()[5], "role-admin");
  // Upper-cased, the code makes the role common: what it grants reaches an account without roles.
  auto sys = ResId("sys");
  ASSERT_EQ(S().Call("POST", "/api/sys/roles/" + std::to_string(id) + "/resources", admin_,
                     json::serialize(json::object{{"id", id}, {"resourceIds", std::to_string(sys)}}))
                .Code(),
            200);
  // Account 4242 is given no role in this test, so the resource it reaches can come only from the
  // common role.
  auto reach = S().Call("GET", "/api/sys/accounts/4242/resources", admin_);
  ASSERT_TRUE(reach.Data().is_array()) << reach.body;
  EXPECT_EQ(reach.Data().at(0).at("id").to_number<std::uint64_t>(), sys);

  // A status of 2 on creation is replaced too.
  ASSERT_EQ(SaveRole({{"name", "b"}, {"code", "b"}, {"status", 2}}).Code(), 200);
  EXPECT_EQ(*S().Sql("SELECT status FROM t_sys_role WHERE code = 'B'").rows[0][0], "1");

  // An edit: the code stays, an empty remark keeps the stored one, a non-zero status is written.
  ASSERT_EQ(SaveRole({{"id", id}, {"name", "开发组"}, {"code", "other"}, {"remark", ""}, {"status", 2}}).Code(), 200);
  EXPECT_EQ(*row()[0], "COMMON_DEV");
  EXPECT_EQ(*row()[3], "开发组");
  EXPECT_EQ(*row()[2], "r1");
  EXPECT_EQ(*row()[1], "2");
  // Type was not part of either form and is still 0.
  EXPECT_EQ(*row()[4], "0");

  auto missing = SaveRole({{"code", "x"}});
  EXPECT_EQ(missing.Msg(), "Key: 'RoleForm.Name' Error:Field validation for 'Name' failed on the 'required' tag");
  // The form is valid, so the refusal is due to the account holding role:del and not the code for
  // saving.
  EXPECT_EQ(S().Call("POST", "/api/sys/roles", S().SignIn(9202, "x", {"role:del"}), R"({"name":"n","code":"c"})").Code(), 501);
}

TEST_F(RoleApiTest, ListIsNewestFirstWithWholeRoles) {
  for (const char* c : {"A1", "A2", "A3"}) ASSERT_EQ(SaveRole({{"name", c}, {"code", c}}).Code(), 200);
  auto a = S().Call("GET", "/api/sys/roles?pageSize=2", admin_);
  ASSERT_EQ(a.Code(), 200);
  // The total counts all roles, three new and one seeded, although the page holds two.
  EXPECT_EQ(a.Data().at("total").to_number<int>(), 4);  // with the seeded ADMIN
  const auto& list = a.Data().at("list").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("code").as_string(), "A3");
  EXPECT_EQ(list[1].at("code").as_string(), "A2");
  for (const char* k : {"id", "createTime", "creator", "status", "name", "remark", "code", "type"})
    EXPECT_TRUE(list[0].as_object().contains(k)) << k;
}

TEST_F(RoleApiTest, SaveResourceAppliesOnlyTheDifferenceAndTheTreeDropsUngrantedParents) {
  ASSERT_EQ(SaveRole({{"name", "ops"}, {"code", "OPS"}}).Code(), 200);
  auto role = RoleId("OPS");
  const std::string rid = std::to_string(role);
  // A role without grants answers null on both routes, not an empty array.
  EXPECT_EQ(S().Call("GET", "/api/sys/roles/" + rid + "/resourceIds", admin_).body,
            R"({"code":200,"msg":"success","data":null})");
  EXPECT_EQ(S().Call("GET", "/api/sys/roles/" + rid + "/resources", admin_).body,
            R"({"code":200,"msg":"success","data":null})");

  auto sys = ResId("sys"), acc = ResId("account-manage"), add = ResId("account:add"), del = ResId("account:del"),
       roleAdd = ResId("role:add");
  // Inserted directly with creator 'old', so grants that survive a save can be told from those the
  // route writes as "role-admin".
  S().Sql("INSERT INTO t_sys_role_resource (role_id, resource_id, creator) VALUES (?, ?, 'old'), (?, ?, 'old')",
          {role, acc, role, del});  // current (acc, del)
  auto save = [&](const std::string& ids) {
    return S().Call("POST", "/api/sys/roles/" + rid + "/resources", admin_,
                    json::serialize(json::object{{"id", role}, {"resourceIds", ids}}));
  };
  // Joins ids with commas and no trailing one: {5, 1} becomes "5,1", and an empty list becomes an
  // empty text.
  auto csv = [](std::initializer_list<std::uint64_t> v) {
    std::string s;
    for (auto i : v) s += (s.empty() ? "" : ",") + std::to_string(i);
    return s;
  };
  // Wanted (add, sys, acc) against current (acc, del): del is removed, acc stays as it is, and add
  // and sys are inserted in the order sent. Hence acc comes first in the list below.
  ASSERT_EQ(save(csv({add, sys, acc})).Code(), 200);
  EXPECT_EQ(Granted(role), (std::vector<std::uint64_t>{acc, add, sys}));
  EXPECT_EQ(*S().Sql("SELECT creator FROM t_sys_role_resource WHERE role_id = ? AND resource_id = ?", {role, add}).rows[0][0],
            "role-admin");

  auto before = S().Sql("SELECT id FROM t_sys_role_resource WHERE role_id = ? ORDER BY id", {role}).rows;
  // The same set in another order must touch nothing. Deleting and inserting again would give the
  // same resources but new row ids, which is why ids are compared.
  ASSERT_EQ(save(csv({sys, acc, add})).Code(), 200);
  EXPECT_EQ(S().Sql("SELECT id FROM t_sys_role_resource WHERE role_id = ? ORDER BY id", {role}).rows, before);

  // role:add hangs under role-manage, which the role does not grant: listed by id, not in the tree.
  ASSERT_EQ(save(csv({sys, acc, add, roleAdd})).Code(), 200);
  auto ids = S().Call("GET", "/api/sys/roles/" + rid + "/resourceIds", admin_).Data();
  EXPECT_EQ(ids.as_array().size(), 4u);
  auto tree = S().Call("GET", "/api/sys/roles/" + rid + "/resources", admin_);
  ASSERT_EQ(tree.Code(), 200);
  // One top node is left: sys holds account-manage, which holds account:add. The fourth grant has
  // no granted parent to hang under.
  ASSERT_EQ(tree.Data().as_array().size(), 1u) << tree.body;
  const auto& top = tree.Data().at(0);
  EXPECT_EQ(top.at("id").to_number<std::uint64_t>(), sys);
  // Creator here follows the grant: sys was granted through the route, while account-manage below
  // still carries the 'old' of the row inserted by hand.
  EXPECT_EQ(top.at("creator").as_string(), "role-admin");
  EXPECT_TRUE(top.at("createTime").is_string());
  const auto& page = top.at("children").at(0);
  EXPECT_EQ(page.at("id").to_number<std::uint64_t>(), acc);
  EXPECT_EQ(page.at("creator").as_string(), "old");
  EXPECT_EQ(page.at("children").as_array().size(), 1u);
  EXPECT_EQ(tree.body.find("\"id\":" + std::to_string(roleAdd)), std::string::npos);

  // An empty id text is a valid request that takes all grants away.
  EXPECT_EQ(save("").Code(), 200);
  EXPECT_TRUE(Granted(role).empty());
  // The message names the item that failed to parse, not the whole text.
  EXPECT_EQ(save("7,abc").Msg(), "无效的id: abc");
  // The id in the path does not stand in for the one required in the body.
  EXPECT_EQ(S().Call("POST", "/api/sys/roles/" + rid + "/resources", admin_, R"({"resourceIds":"1"})").Msg(),
            "Key: 'RoleResourceForm.Id' Error:Field validation for 'Id' failed on the 'required' tag");
}

TEST_F(RoleApiTest, DeleteRemovesTheRoleAndItsGrantsButKeepsAccountLinks) {
  ASSERT_EQ(SaveRole({{"name", "tmp"}, {"code", "TMP"}}).Code(), 200);
  auto role = RoleId("TMP");
  // Both links are written directly: a grant that the deletion has to remove, and an account link
  // that it has to leave.
  S().Sql("INSERT INTO t_sys_role_resource (role_id, resource_id) VALUES (?, ?)", {role, ResId("sys")});
  S().Sql("INSERT INTO t_sys_account_role (account_id, role_id) VALUES (77, ?)", {role});
  auto d = S().Call("DELETE", "/api/sys/roles/" + std::to_string(role), admin_);
  EXPECT_EQ(d.Code(), 200);
  EXPECT_EQ(RoleId("TMP"), 0u);
  EXPECT_TRUE(Granted(role).empty());
  EXPECT_EQ(*S().Sql("SELECT COUNT(*) FROM t_sys_account_role WHERE role_id = ?", {role}).rows[0][0], "1");
  // The stale link grants nothing: the resource query joins through the role.
  auto res = S().Call("GET", "/api/sys/accounts/77/resources", admin_);
  // The answer is null although account 77 still has its link row.
  EXPECT_TRUE(res.Data().is_null()) << res.body;
  // Permission is checked against the account's codes, and role:add does not cover deletion.
  EXPECT_EQ(S().Call("DELETE", "/api/sys/roles/1", S().SignIn(9203, "x", {"role:add"})).Code(), 501);
}

}  // namespace
