// Account administration through HTTP against the real console schema.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/ctx/token.hpp"
#include "base/utils/password.hpp"
#include "sys/admin_fixture.hpp"

namespace {

using sys_test::AdminApiTest;
using sys_test::AdminServer;
namespace json = boost::json;

// Each test starts on freshly seeded tables with an administrator's token that carries the whole
// code list. The helpers below write rows straight through SQL, so a test can set up states
// without depending on the endpoints it is about to check.
class AccountApiTest : public AdminApiTest {
 protected:
  void SetUp() override {
    AdminApiTest::SetUp();
    // A skip in the base SetUp returns only from that function. Without this check the next line
    // would go on to use a server that was not started.
    if (IsSkipped()) return;
    // SignIn saves the codes under id 9001 and makes a token. No account row is inserted for it,
    // so 9001 does not appear in the account lists or counts below.
    admin_ = S().SignIn(9001, "root-admin", AdminServer::AllCodes());
  }

  // The password column gets the bare text "x", not a digest. That is enough here because tests
  // sign in through S().SignIn, which takes no password.
  std::uint64_t AddAccount(const std::string& name, int status = 1) {
    return S().LastInsertIdOf(
        "INSERT INTO t_sys_account (username, password, status, create_time, update_time) VALUES (?, ?, ?, NOW(), NOW())",
        {name, "x", status});
  }
  // The name is derived from the code, so "NEWER" becomes "role NEWER", which the role list test
  // compares against.
  std::uint64_t AddRole(const std::string& code, int status = 1) {
    return S().LastInsertIdOf("INSERT INTO t_sys_role (name, code, status, remark) VALUES (?, ?, ?, '')",
                              {"role " + code, code, status});
  }
  // The creator 'seed' differs from the administrator's name, so a link written here can be told
  // from one the API wrote.
  void Link(std::uint64_t accountId, std::uint64_t roleId) {
    S().Sql("INSERT INTO t_sys_account_role (account_id, role_id, create_time, creator) VALUES (?, ?, NOW(), 'seed')",
            {accountId, roleId});
  }
  // Ids come back in the order the links were inserted, not in role id order, so a test can also
  // check the order in which new links were added.
  std::vector<std::uint64_t> RoleIdsOf(std::uint64_t accountId) {
    std::vector<std::uint64_t> ids;
    // The loop's range is a member of the returned temporary, which keeps the whole result alive
    // until the loop ends.
    for (const auto& row : S().Sql("SELECT role_id FROM t_sys_account_role WHERE account_id = ? ORDER BY id", {accountId}).rows)
      ids.push_back(std::stoull(*row[0]));
    return ids;
  }
  // Returns "" when the account was created and the answer's message when it was refused. The HTTP
  // status is expected to be 200 either way: a refusal shows only in the code inside the body.
  std::string Create(const std::string& username) {
    json::object body{{"username", username}};
    auto a = S().Call("POST", "/api/sys/accounts", admin_, json::serialize(body));
    EXPECT_EQ(a.status, 200);
    return a.Code() == 200 ? "" : a.Msg();
  }

  // Token of account 9001, made anew for each test.
  std::string admin_;
};

// The accepted range is 4 to 16 characters: 3 fail on 'min', 17 fail on 'max', and an empty name
// reports 'required' rather than 'min'.
TEST_F(AccountApiTest, CreationValidatesLengthInCharactersAndRefusesDuplicates) {
  // Each of these characters takes 3 bytes in UTF-8, so a limit that counted bytes would refuse
  // this name. With one more character it is 17 long and must fail.
  const std::string han16 = "一二三四五六七八九十甲乙丙丁戊己";  // 16 characters, 48 bytes
  struct Case {
    std::string name;
    std::string tag;  // "" = accepted
  } cases[] = {
      {"abc", "min"}, {"abcd", ""}, {"abcdefghijklmnop", ""}, {"abcdefghijklmnopq", "max"},
      {han16, ""},    {han16 + "庚", "max"}, {"", "required"},
  };
  for (const auto& c : cases) {
    std::string msg = Create(c.name);
    if (c.tag.empty()) {
      EXPECT_EQ(msg, "") << c.name;
    } else {
      // The whole message is compared, so the form and field names in it are part of what clients
      // see and cannot be renamed freely.
      EXPECT_EQ(msg, "Key: 'AccountCreateForm.Username' Error:Field validation for 'Username' failed on the '" + c.tag +
                         "' tag")
          << c.name;
    }
  }
  // The loop above already created "abcd", so this second attempt meets the existing row. It has
  // to stay after the loop.
  EXPECT_EQ(Create("abcd"), "该账号用户名已存在");

  // Reads the row the loop created for the longest accepted name, to check the columns the request
  // did not supply.
  auto r = S().Sql("SELECT status, password, creator, creator_id, modifier, create_time IS NOT NULL FROM t_sys_account "
                   "WHERE username = ?",
                   {han16});
  // Stops the test here if the row is missing, since the lines below index rows[0].
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(*r.rows[0][0], "1");
  // The first password is the user name, stored as a salted digest, never as the text itself.
  const std::string stored = *r.rows[0][1];
  EXPECT_NE(stored, han16);
  EXPECT_FALSE(base::utils::IsLegacyMd5(stored));
  EXPECT_TRUE(base::utils::VerifyPassword(stored, han16));
  EXPECT_EQ(*r.rows[0][2], "root-admin");
  EXPECT_EQ(*r.rows[0][3], "9001");
  // Creation fills the modifier as well as the creator, both from the caller's token.
  EXPECT_EQ(*r.rows[0][4], "root-admin");
  EXPECT_EQ(*r.rows[0][5], "1");
}

TEST_F(AccountApiTest, CreationNeedsTheAccountAddCode) {
  // The caller is signed in and holds a code, just not the needed one, so the refusal must come
  // from the check of that particular code.
  std::string noCodes = S().SignIn(9002, "viewer", {"account:del"});
  auto a = S().Call("POST", "/api/sys/accounts", noCodes, R"({"username":"someone"})");
  EXPECT_EQ(a.Code(), 501);
  EXPECT_EQ(a.Msg(), "token error");
  // A request with an empty token gets the same code as one that lacks the permission.
  EXPECT_EQ(S().Call("POST", "/api/sys/accounts", "", R"({"username":"someone"})").Code(), 501);
  // Neither refused call may have written the row.
  EXPECT_TRUE(S().Sql("SELECT id FROM t_sys_account WHERE username = 'someone'").rows.empty());
}

// The filter is a substring match whose text is bound as a parameter. The counts of 6 below also
// rely on the seed adding no accounts of its own.
TEST_F(AccountApiTest, ListFilterMatchesAnywhereBindsQuotesAndNeverShowsPasswords) {
  for (const char* n : {"alice", "malice", "alicia", "bob_x", "o'neil", "50%off"}) AddAccount(n);
  auto names = [&](const std::string& query) {
    // A page of 50 holds all six accounts, which is why the total can be compared with the length
    // of the list further down.
    auto a = S().Call("GET", "/api/sys/accounts?pageSize=50" + query, admin_);
    EXPECT_EQ(a.Code(), 200) << a.body;
    // Searches the raw body, so the word would be found at whatever depth it appeared.
    EXPECT_EQ(a.body.find("password"), std::string::npos);
    std::vector<std::string> out;
    for (const auto& row : a.Data().at("list").as_array()) out.emplace_back(row.at("username").as_string());
    // Sorted because these checks are about which rows match, not about the order the API lists
    // them in.
    std::sort(out.begin(), out.end());
    EXPECT_EQ(a.Data().at("total").to_number<std::int64_t>(), static_cast<std::int64_t>(out.size()));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names("&username=ali"), (V{"alice", "alicia", "malice"}));
  // "alicia" contains "ali" but not "ice", so it drops out here.
  EXPECT_EQ(names("&username=ice"), (V{"alice", "malice"}));
  EXPECT_EQ(names("&username=o%27n"), (V{"o'neil"}));
  // A quote cannot end the pattern and add conditions: this matches nothing.
  EXPECT_EQ(names("&username=%27%20OR%20%271%27%3D%271"), V{});
  // "%" and "_" typed in the filter are LIKE wildcards.
  EXPECT_EQ(names("&username=%25").size(), 6u);
  // The underscore stands for exactly one character, here the quote between "o" and "n".
  EXPECT_EQ(names("&username=o_n"), (V{"o'neil"}));
  EXPECT_EQ(names("").size(), 6u);
  EXPECT_EQ(names("&username=nobody"), V{});

  // Six rows in pages of 4 leave 2 on the second page, while the total still counts every match.
  auto page = S().Call("GET", "/api/sys/accounts?pageNum=2&pageSize=4", admin_);
  EXPECT_EQ(page.Data().at("total").to_number<int>(), 6);
  EXPECT_EQ(page.Data().at("list").as_array().size(), 2u);
  auto none = S().Call("GET", "/api/sys/accounts?username=zzz", admin_);
  // With no match the list is an empty array, not null.
  EXPECT_EQ(json::serialize(none.Data()), R"({"total":0,"list":[]})");
  // This filter matches "malice" too, so the first row may be either account. That does not
  // matter, as only the keys are compared.
  auto alice = S().Call("GET", "/api/sys/accounts?username=alice", admin_);
  const auto& row = alice.Data().at("list").at(0).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : row) keys.emplace_back(kv.key());
  // Compares the exact keys in their exact order, so adding, dropping or moving a field in the
  // answer fails here.
  EXPECT_EQ(keys, (V{"id", "createTime", "creatorId", "creator", "updateTime", "modifierId", "modifier", "username",
                     "status", "lastLoginTime"}));
}

TEST_F(AccountApiTest, DisablingOrDeletingAnAccountRevokesItsPermissionCodesAtOnce) {
  auto target = AddAccount("operator");
  auto victim = AddAccount("leaver");
  std::string opToken = S().SignIn(target, "operator", {"account:add"});
  std::string leaverToken = S().SignIn(victim, "leaver", {"account:add"});
  // Shows that the token passes while the account is enabled, so the refusal after disabling can
  // only come from the status change.
  ASSERT_EQ(S().Call("POST", "/api/sys/accounts", opToken, R"({"username":"made-by-op"})").Code(), 200);

  // Status 0 is not written: the account stays enabled and keeps its codes.
  auto path = [](std::uint64_t id, int st) { return "/api/sys/accounts/change-status/" + std::to_string(id) + "/" + std::to_string(st); };
  EXPECT_EQ(S().Call("PUT", path(target, 0), admin_).Code(), 200);
  EXPECT_EQ(*S().Sql("SELECT status FROM t_sys_account WHERE id = ?", {target}).rows[0][0], "1");
  EXPECT_EQ(S().Call("POST", "/api/sys/accounts", opToken, R"({"username":"made-by-op2"})").Code(), 200);

  EXPECT_EQ(S().Call("PUT", path(target, 2), admin_).Code(), 200);
  EXPECT_EQ(*S().Sql("SELECT status FROM t_sys_account WHERE id = ?", {target}).rows[0][0], "2");
  // The same token as before, now refused without having expired or been replaced.
  EXPECT_EQ(S().Call("POST", "/api/sys/accounts", opToken, R"({"username":"made-by-op3"})").Code(), 501);

  // Only a holder of account:del may change a status: others cannot lock administrators out.
  auto refused = S().Call("PUT", path(target, 2), S().SignIn(9005, "plain-user", {"account:add"}));
  EXPECT_EQ(refused.Code(), 501);
  // This call asks for status 1 while the row holds 2, so if it were let through the next line
  // would see the change. The call before it asks for the value already stored.
  EXPECT_EQ(S().Call("PUT", path(target, 1), S().SignIn(9005, "plain-user", {"account:add"})).Code(), 501);
  EXPECT_EQ(*S().Sql("SELECT status FROM t_sys_account WHERE id = ?", {target}).rows[0][0], "2");

  // Enabling again writes the status; the codes come back only with the next sign-in.
  EXPECT_EQ(S().Call("PUT", path(target, 1), admin_).Code(), 200);
  EXPECT_EQ(*S().Sql("SELECT status FROM t_sys_account WHERE id = ?", {target}).rows[0][0], "1");

  // An 8-bit status only: 257 must not wrap around to 1.
  auto wrapped = S().Call("PUT", path(target, 257), admin_);
  // The low byte of 257 is 1, the enabled status, so a value cut to 8 bits would pass for a valid
  // one.
  EXPECT_EQ(wrapped.Code(), 400);
  EXPECT_EQ(wrapped.Msg(), "状态值错误");

  EXPECT_EQ(S().Call("DELETE", "/api/sys/accounts/" + std::to_string(victim), admin_).Code(), 200);
  // The token was made before the deletion and is still well formed; what is gone is the account's
  // codes.
  EXPECT_EQ(S().Call("POST", "/api/sys/accounts", leaverToken, R"({"username":"made-by-leaver"})").Code(), 501);
}

// Two accounts share a role, so a delete that went by role instead of by account would also take
// the keeper's link.
TEST_F(AccountApiTest, DeleteRemovesTheAccountAndItsRoleLinksOnly) {
  auto keep = AddAccount("keeper");
  auto gone = AddAccount("goner");
  auto r1 = AddRole("R1"), r2 = AddRole("R2");
  Link(gone, r1);
  Link(gone, r2);
  Link(keep, r1);
  auto a = S().Call("DELETE", "/api/sys/accounts/" + std::to_string(gone), admin_);
  EXPECT_EQ(a.Code(), 200);
  EXPECT_TRUE(a.Data().is_null());
  // The account row is really removed, not just marked as deleted.
  EXPECT_TRUE(S().Sql("SELECT id FROM t_sys_account WHERE id = ?", {gone}).rows.empty());
  EXPECT_TRUE(RoleIdsOf(gone).empty());
  EXPECT_EQ(RoleIdsOf(keep), (std::vector<std::uint64_t>{r1}));
  EXPECT_EQ(S().Sql("SELECT id FROM t_sys_role").rows.size(), 3u);  // ADMIN, R1, R2 stay

  // A missing id changes nothing and succeeds.
  EXPECT_EQ(S().Call("DELETE", "/api/sys/accounts/987654", admin_).Code(), 200);
  // A caller signed in with an empty code list is refused before the id matters.
  EXPECT_EQ(S().Call("DELETE", "/api/sys/accounts/1", S().SignIn(9003, "x", {})).Code(), 501);
}

// Saving an account's roles gives its sign-in the codes of the new set at once: a removed role's
// code is refused on the next request, a role given back passes again without a new sign-in, and
// the account stays signed in; an account not signed in gets no codes from it.
TEST_F(AccountApiTest, SavingRolesGivesTheSignedInAccountTheirCodesAtOnce) {
  auto acc = AddAccount("shrinking");
  auto bystander = AddAccount("bystander");
  auto r1 = AddRole("SHRINK1"), r2 = AddRole("SHRINK2");
  // Gives SHRINK1 the seeded resource that carries account:del, while SHRINK2 grants nothing. If
  // the seed had no such resource, the statement would insert no row and the first probe after
  // saving would fail.
  S().Sql("INSERT INTO t_sys_role_resource (role_id, resource_id, creator) SELECT ?, id, 'x' FROM t_sys_resource "
          "WHERE code = 'account:del'",
          {r1});
  Link(acc, r1);
  Link(bystander, r1);
  // The codes are handed over directly and match what SHRINK1 grants, so both accounts start in
  // the state a real sign-in would give them.
  const std::string token = S().SignIn(acc, "shrinking", {"account:del"});
  const std::string other = S().SignIn(bystander, "bystander", {"account:del"});
  auto save = [&](std::uint64_t id, const std::string& roleIds) {
    json::object body{{"id", id}, {"roleIds", roleIds}};
    return S().Call("POST", "/api/sys/accounts/roles", admin_, json::serialize(body));
  };
  // Deletes an id that does not exist: 200 when the caller holds account:del, 501 when not. It
  // changes nothing, so it can be repeated at each step.
  auto probe = [&](const std::string& t) { return S().Call("DELETE", "/api/sys/accounts/987654", t).Code(); };
  // Adding a role that grants nothing must not cost the account the code it has through the first
  // one.
  ASSERT_EQ(save(acc, std::to_string(r1) + "," + std::to_string(r2)).Code(), 200);
  EXPECT_EQ(probe(token), 200);
  ASSERT_EQ(save(acc, std::to_string(r2)).Code(), 200);
  EXPECT_EQ(probe(token), 501) << "the removed role's code";
  // The bystander is still linked to SHRINK1, so saving another account's roles must leave its
  // codes alone.
  EXPECT_EQ(probe(other), 200) << "another holder of the role";
  ASSERT_EQ(save(acc, std::to_string(r1)).Code(), 200);
  EXPECT_EQ(probe(token), 200) << "the role given back: the same sign-in, not a new one";

  // The account that never signed in stays without codes.
  auto never = AddAccount("never");
  ASSERT_EQ(save(never, std::to_string(r1)).Code(), 200);
  // CreateToken alone yields a valid token without saving codes. The refusal therefore shows that
  // saving roles did not create codes for an account that has none, though its new role would
  // grant account:del.
  EXPECT_EQ(probe(base::ctx::CreateToken(never, "never")), 501);
}

// Saving compares the wanted set with the stored links: missing ones are inserted, surplus ones
// deleted, and links in both sets keep their rows.
TEST_F(AccountApiTest, SaveRolesAddsAndRemovesOnlyTheDifference) {
  auto acc = AddAccount("worker");
  auto idsPath = "/api/sys/accounts/" + std::to_string(acc) + "/roleIds";
  // An account without roles gets null data here, not an empty array.
  EXPECT_EQ(S().Call("GET", idsPath, admin_).body, R"({"code":200,"msg":"success","data":null})");

  std::vector<std::uint64_t> r;
  for (int i = 1; i <= 4; ++i) r.push_back(AddRole("ROLE" + std::to_string(i)));
  Link(acc, r[1]);  // current (2, 4)
  Link(acc, r[3]);
  // Kept to prove later that this link survived: deleting and inserting it again would give it a
  // new id.
  auto linkIdOf2 = *S().Sql("SELECT id FROM t_sys_account_role WHERE role_id = ?", {r[1]}).rows[0][0];

  auto save = [&](const std::string& roleIds) {
    json::object body{{"id", acc}, {"roleIds", roleIds}};
    return S().Call("POST", "/api/sys/accounts/roles", admin_, json::serialize(body));
  };
  // Takes the 1-based role numbers used in the names, so csv({3, 1, 2}) joins r[2], r[0] and r[1].
  auto csv = [&](std::initializer_list<int> idx) {
    std::string s;
    for (int i : idx) s += (s.empty() ? "" : ",") + std::to_string(r[i - 1]);
    return s;
  };
  // From (2, 4) to (3, 1, 2): 4 is removed, 3 and 1 are added, 2 is untouched.
  ASSERT_EQ(save(csv({3, 1, 2})).Code(), 200);
  EXPECT_EQ(RoleIdsOf(acc), (std::vector<std::uint64_t>{r[1], r[2], r[0]}));  // 2 kept, 3 and 1 added in order
  EXPECT_EQ(*S().Sql("SELECT id FROM t_sys_account_role WHERE role_id = ?", {r[1]}).rows[0][0], linkIdOf2);
  // Role 3's link was written by the API, so it carries the caller's name and id instead of
  // 'seed'.
  auto added = S().Sql("SELECT creator, creator_id, create_time IS NOT NULL FROM t_sys_account_role WHERE role_id = ?", {r[2]});
  EXPECT_EQ(*added.rows[0][0], "root-admin");
  EXPECT_EQ(*added.rows[0][1], "9001");
  EXPECT_EQ(*added.rows[0][2], "1");

  // The same set in another order writes nothing.
  auto before = S().Sql("SELECT id FROM t_sys_account_role WHERE account_id = ? ORDER BY id", {acc}).rows;
  // Role 2 is listed twice, and the repeat must not produce a second link.
  ASSERT_EQ(save(csv({1, 2, 3, 2})).Code(), 200);
  EXPECT_EQ(S().Sql("SELECT id FROM t_sys_account_role WHERE account_id = ? ORDER BY id", {acc}).rows, before);

  auto ids = S().Call("GET", idsPath, admin_).Data();
  EXPECT_EQ(ids.as_array().size(), 3u);

  // A piece that is no id is refused before anything changes; an empty set removes every role.
  auto bad = save(csv({1}) + ",x");
  EXPECT_EQ(bad.Code(), 400);
  EXPECT_EQ(bad.Msg(), "无效的id: x");
  // The refused list started with a valid id. Had it been applied piece by piece, only role 1
  // would be left instead of three.
  EXPECT_EQ(RoleIdsOf(acc).size(), 3u);
  ASSERT_EQ(save("").Code(), 200);
  EXPECT_TRUE(RoleIdsOf(acc).empty());

  // The body has no id at all, which is reported by the form check before any role is looked at.
  auto missingId = S().Call("POST", "/api/sys/accounts/roles", admin_, R"({"roleIds":"1"})");
  EXPECT_EQ(missingId.Msg(), "Key: 'AccountRoleForm.Id' Error:Field validation for 'Id' failed on the 'required' tag");
  // account:add is not enough to save roles.
  EXPECT_EQ(S().Call("POST", "/api/sys/accounts/roles", S().SignIn(9004, "y", {"account:add"}),
                     json::serialize(json::object{{"id", acc}, {"roleIds", csv({1})}}))
                .Code(),
            501);
}

// The list shows who made each link and when, and it includes disabled roles.
TEST_F(AccountApiTest, AccountRolesNewestFirstWithLinkCreator) {
  auto acc = AddAccount("holder");
  // The second role has status 0, so its presence in the answer shows that this list does not
  // filter by status.
  auto older = AddRole("OLDER"), newer = AddRole("NEWER", 0);
  // The link times are set by hand, two months apart, because NOW() could give both rows the same
  // second and leave the order open.
  S().Sql("INSERT INTO t_sys_account_role (account_id, role_id, create_time, creator) VALUES (?, ?, '2024-01-01 10:00:00', 'amy')",
          {acc, older});
  S().Sql("INSERT INTO t_sys_account_role (account_id, role_id, create_time, creator) VALUES (?, ?, '2024-03-01 10:00:00', 'ben')",
          {acc, newer});
  auto a = S().Call("GET", "/api/sys/accounts/" + std::to_string(acc) + "/roles", admin_);
  ASSERT_EQ(a.Code(), 200);
  const auto& list = a.Data().as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("name").as_string(), "role NEWER");
  EXPECT_EQ(list[0].at("status").to_number<int>(), 0);
  EXPECT_EQ(list[0].at("creator").as_string(), "ben");
  // Only the beginning is compared, so the test does not depend on what follows the seconds.
  EXPECT_TRUE(list[0].at("createTime").as_string().starts_with("2024-03-01T10:00:00"));
  EXPECT_EQ(list[1].at("creator").as_string(), "amy");
}

// An account sees the enabled resources granted by its own enabled roles plus those of the common
// roles, built into trees by parent id and ordered by weight.
TEST_F(AccountApiTest, AccountResourcesFollowEnabledRolesCommonRolesAndEnabledResources) {
  auto acc = AddAccount("reader");
  auto path = "/api/sys/accounts/" + std::to_string(acc) + "/resources";
  EXPECT_EQ(S().Call("GET", path, admin_).body, R"({"code":200,"msg":"success","data":null})");

  // A pid of 0 makes a root. The meta value is the quoted JSON text null, not an SQL NULL.
  auto res = [&](const std::string& code, std::uint64_t pid, int weight, int status = 1) {
    return S().LastInsertIdOf(
        "INSERT INTO t_sys_resource (pid, type, status, code, name, weight, meta) VALUES (?, 1, ?, ?, ?, ?, 'null')",
        {pid, status, code, "n-" + code, weight});
  };
  auto grant = [&](std::uint64_t role, std::uint64_t resource) {
    S().Sql("INSERT INTO t_sys_role_resource (role_id, resource_id, creator) VALUES (?, ?, 'x')", {role, resource});
  };
  // The expected tree is top with child0 and child below it. child is created first but weighs
  // more, so creation order and weight order differ.
  auto top = res("t-top", 0, 5);
  auto child = res("t-child", top, 2);
  auto child0 = res("t-child0", top, 1);
  auto hidden = res("t-hidden", 0, 1, 0);
  // Enabled itself, but its parent is disabled, so it must not appear, not even as a root of its
  // own.
  auto underHidden = res("t-under-hidden", hidden, 1);
  auto viaDisabledRole = res("t-disabled-role", 0, 9);

  auto own = AddRole("OWN");
  auto offRole = AddRole("OFF", 0);
  // No account is linked to this role or to the disabled common one, so what they grant can only
  // arrive through the rule for common roles.
  auto common = AddRole("COMMON_VIEW");
  auto commonOff = AddRole("COMMON_OFF", 2);
  Link(acc, own);
  Link(acc, offRole);
  grant(own, top);
  grant(own, child);
  grant(common, child);  // also through the common role: listed once
  grant(common, child0);
  grant(own, hidden);
  grant(own, underHidden);
  // This resource is reachable only through two disabled roles, one linked and one common, so
  // either of them being honoured would add a second root.
  grant(offRole, viaDisabledRole);
  grant(commonOff, viaDisabledRole);

  auto a = S().Call("GET", path, admin_);
  ASSERT_EQ(a.Code(), 200) << a.body;
  const auto& trees = a.Data().as_array();
  // One root means that the hidden resource, the one below it and the one from the disabled roles
  // are all left out.
  ASSERT_EQ(trees.size(), 1u) << a.body;
  EXPECT_EQ(trees[0].at("id").to_number<std::uint64_t>(), top);
  const auto& kids = trees[0].at("children").as_array();
  // child is granted twice, by the own and by the common role, and must still appear once.
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0].at("id").to_number<std::uint64_t>(), child0);  // weight 1 before weight 2
  EXPECT_EQ(kids[1].at("id").to_number<std::uint64_t>(), child);
  // A leaf has null children, not an empty array.
  EXPECT_TRUE(kids[1].at("children").is_null());
  // The inserts above set no creator and no time: the first comes out as an empty string, the
  // second as null.
  EXPECT_EQ(kids[1].at("creator").as_string(), "");
  EXPECT_TRUE(kids[1].at("createTime").is_null());

  // Another account without any role still gets what the common role grants.
  auto other = AddAccount("stranger");
  auto b = S().Call("GET", "/api/sys/accounts/" + std::to_string(other) + "/resources", admin_);
  EXPECT_EQ(b.body, R"({"code":200,"msg":"success","data":null})");  // child and child0 hang under top, not granted
  // Once the parent is granted too, the same two children have a root to hang under and appear
  // without any new grant for them.
  grant(common, top);
  auto c = S().Call("GET", "/api/sys/accounts/" + std::to_string(other) + "/resources", admin_);
  // Stops here if the data is still null, since the next line indexes into it.
  ASSERT_TRUE(c.Data().is_array()) << c.body;
  EXPECT_EQ(c.Data().at(0).at("children").as_array().size(), 2u);
}

}  // namespace
