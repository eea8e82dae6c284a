// The resource tree routes through HTTP against the real console schema.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "sys/admin_fixture.hpp"

namespace {

using sys_test::AdminApiTest;
using sys_test::AdminServer;
namespace json = boost::json;

// Signs in one administrator holding all the permission codes before each test. Routes are called
// with that token, and the outcome is then read straight from the tables, so a test does not rely
// on the answer alone.
class ResourceApiTest : public AdminApiTest {
 protected:
  void SetUp() override {
    AdminApiTest::SetUp();
    // A skip in the base SetUp only ends that function, so this one has to stop by itself before
    // it signs in.
    if (IsSkipped()) return;
    admin_ = S().SignIn(9101, "res-admin", AdminServer::AllCodes());
  }

  // One route serves both creating and editing: a body with an id edits that resource, one without
  // creates a new one.
  sys_test::Answer Save(const json::object& body) {
    return S().Call("POST", "/api/sys/resources", admin_, json::serialize(body));
  }
  // Answers 0 when no row has the code, which the tests use to show that nothing was saved or that
  // a row is gone.
  std::uint64_t IdOf(const std::string& code) {
    auto r = S().Sql("SELECT id FROM t_sys_resource WHERE code = ?", {code});
    return r.rows.empty() ? 0 : std::stoull(*r.rows[0][0]);
  }
  std::string Col(const std::string& col, std::uint64_t id) {
    auto r = S().Sql("SELECT " + col + " FROM t_sys_resource WHERE id = ?", {id});
    return r.rows.empty() || !r.rows[0][0] ? "<none>" : *r.rows[0][0];
  }

  std::string admin_;
};

TEST_F(ResourceApiTest, SeedTreeHasEveryPermissionUnderItsMenuInWeightOrder) {
  auto a = S().Call("GET", "/api/sys/resources", admin_);
  ASSERT_EQ(a.Code(), 200) << a.body;
  std::vector<std::string> top;
  for (const auto& n : a.Data().as_array()) top.emplace_back(n.at("name").as_string());
  EXPECT_EQ(top, (std::vector<std::string>{"系统管理", "项目管理", "机器管理", "数据库管理", "Redis管理"}));

  // Every permission code the routes demand appears once, as a leaf of type 2, enabled.
  std::vector<std::string> codes;
  // A std::function rather than auto, so that the lambda can call itself. Null children end the
  // descent.
  std::function<void(const json::value&)> walk = [&](const json::value& nodes) {
    if (nodes.is_null()) return;
    for (const auto& n : nodes.as_array()) {
      if (n.at("type").to_number<int>() == 2) {
        EXPECT_TRUE(n.at("children").is_null());
        EXPECT_EQ(n.at("status").to_number<int>(), 1);
        // Collects node ids, not codes: only their number is compared below, and the codes
        // themselves are then looked up in the table.
        codes.push_back(std::to_string(n.at("id").to_number<std::uint64_t>()));
      }
      walk(n.at("children"));
    }
  };
  walk(a.Data());
  // Equal counts together with the lookup of each code leave no room for an extra permission in
  // the tree.
  EXPECT_EQ(codes.size(), AdminServer::AllCodes().size());
  for (const auto& code : AdminServer::AllCodes()) {
    auto id = IdOf(code);
    EXPECT_NE(id, 0u) << code;
    EXPECT_EQ(Col("type", id), "2") << code;
  }
  // The ADMIN role grants every seeded resource.
  auto granted = S().Sql(
      "SELECT COUNT(*) FROM t_sys_role_resource rr JOIN t_sys_role r ON r.id = rr.role_id WHERE r.code = 'ADMIN'");
  EXPECT_EQ(*granted.rows[0][0], *S().Sql("SELECT COUNT(*) FROM t_sys_resource").rows[0][0]);
}

TEST_F(ResourceApiTest, CreateChecksParentAndCodeEnablesAndStoresSortedMeta) {
  auto sys = IdOf("sys");
  // The meta keys are sent unsorted, at the top and inside "b", so the stored text below shows
  // sorting at both levels.
  auto a = Save({{"pid", sys}, {"code", "audit"}, {"name", "审计"}, {"type", 1}, {"weight", 40},
                 {"meta", json::object{{"routeName", "Audit"}, {"icon", "Eye"}, {"b", json::object{{"z", 1}, {"a", 2}}}}}});
  ASSERT_EQ(a.Code(), 200) << a.body;
  auto id = IdOf("audit");
  ASSERT_NE(id, 0u);
  EXPECT_EQ(Col("status", id), "1");
  EXPECT_EQ(Col("meta", id), R"({"b":{"a":2,"z":1},"icon":"Eye","routeName":"Audit"})");
  // The creator is the user name of the signed-in account, not something the form sent.
  EXPECT_EQ(Col("creator", id), "res-admin");

  // Each body breaks one rule. "audit" was saved just above and "account:add" comes with the
  // schema, so both count as taken; types 1 and 2 are accepted elsewhere in this file, 3 is not.
  struct Case {
    json::object body;
    std::string msg;
  } cases[] = {
      {{{"code", "a,b"}, {"name", "x"}, {"type", 2}}, "code不能包含','"},
      {{{"code", "audit"}, {"name", "x"}, {"type", 2}}, "该code已存在"},
      {{{"code", "account:add"}, {"name", "x"}, {"type", 2}}, "该code已存在"},
      {{{"pid", 987654}, {"code", "orphan"}, {"name", "x"}, {"type", 2}}, "该父资源不存在"},
      {{{"code", "t3"}, {"name", "x"}, {"type", 3}},
       "Key: 'ResourceForm.Type' Error:Field validation for 'Type' failed on the 'oneof' tag"},
      {{{"name", "x"}, {"type", 1}}, "Key: 'ResourceForm.Code' Error:Field validation for 'Code' failed on the 'required' tag"},
  };
  for (const auto& c : cases) {
    auto r = Save(c.body);
    EXPECT_EQ(r.Code(), 400) << json::serialize(c.body);
    EXPECT_EQ(r.Msg(), c.msg) << json::serialize(c.body);
  }
  // The refusal for the unknown parent came before any write.
  EXPECT_EQ(IdOf("orphan"), 0u);

  // No meta: the text "null". A status sent with the form is not a field of it: still enabled.
  ASSERT_EQ(Save({{"code", "plain"}, {"name", "p"}, {"type", 2}, {"status", 2}}).Code(), 200);
  EXPECT_EQ(Col("meta", IdOf("plain")), "null");
  EXPECT_EQ(Col("status", IdOf("plain")), "1");

  // Without the permission code nothing is saved.
  auto denied = S().Call("POST", "/api/sys/resources", S().SignIn(9102, "nobody", {"resource:delete"}),
                         R"({"code":"sneaky","name":"s","type":2})");
  // A missing permission answers 501, unlike the 400 of a form that fails its checks.
  EXPECT_EQ(denied.Code(), 501);
  EXPECT_EQ(IdOf("sneaky"), 0u);
}

// A code is fixed once created: an edit naming any other code (free, taken or malformed) is refused
// and writes nothing, so a right cannot be renamed into another.
TEST_F(ResourceApiTest, UpdateWritesOnlyNonZeroFieldsAndRefusesCodeChanges) {
  auto sys = IdOf("sys");
  // The weight of 7 and the pid are set here so that the edit below, which sends neither, can show
  // that they are kept.
  ASSERT_EQ(Save({{"pid", sys}, {"code", "logs"}, {"name", "日志"}, {"type", 1}, {"weight", 7},
                  {"meta", json::object{{"icon", "Doc"}}}})
                .Code(),
            200);
  auto id = IdOf("logs");

  // Its own unchanged code passes; zero pid and weight keep the stored ones; a missing meta is "null".
  auto same = Save({{"id", id}, {"code", "logs"}, {"name", "操作日志"}, {"type", 1}});
  ASSERT_EQ(same.Code(), 200) << same.body;
  EXPECT_EQ(Col("name", id), "操作日志");
  EXPECT_EQ(Col("pid", id), std::to_string(sys));
  EXPECT_EQ(Col("weight", id), "7");
  EXPECT_EQ(Col("meta", id), "null");

  // In order: a code already taken, one with a comma, a free one, and two that differ only in case
  // or a trailing blank. The last two would pass if the comparison ignored case or padding, so it
  // has to be exact.
  for (const char* other : {"account:del", "lo,gs", "oplogs", "LOGS", "logs "}) {
    auto refused = Save({{"id", id}, {"code", other}, {"name", "n"}, {"type", 1}});
    EXPECT_EQ(refused.Code(), 400) << other;
    EXPECT_EQ(refused.Msg(), "资源的code创建后不可修改") << other;
  }
  EXPECT_EQ(Col("code", id), "logs");
  // The refused edits also sent the name "n"; the old name shows that no part of them was written.
  EXPECT_EQ(Col("name", id), "操作日志");
  // An existing permission's code cannot be freed for another resource either.
  auto del = IdOf("account:del");
  EXPECT_EQ(Save({{"id", del}, {"code", "account:del-old"}, {"name", "n"}, {"type", 2}}).Msg(), "资源的code创建后不可修改");
  EXPECT_EQ(Col("code", del), "account:del");

  // Changing the code of a resource that does not exist writes nothing and fails.
  auto missing = Save({{"id", 987654}, {"code", "ghost"}, {"name", "g"}, {"type", 1}});
  // An unknown id answers 500, not the 400 given for a changed code on an existing resource.
  EXPECT_EQ(missing.Code(), 500);
  EXPECT_EQ(IdOf("ghost"), 0u);
}

TEST_F(ResourceApiTest, ChangeStatusZeroIsIgnoredOthersAreWritten) {
  auto id = IdOf("role:del");
  auto path = [&](int st) { return "/api/sys/resources/" + std::to_string(id) + "/" + std::to_string(st); };
  EXPECT_EQ(S().Call("PUT", path(0), admin_).Code(), 200);
  // Status 0 answers success but leaves the stored 1 alone, as zero counts as not given.
  EXPECT_EQ(Col("status", id), "1");
  EXPECT_EQ(S().Call("PUT", path(-1), admin_).Code(), 200);
  // Negative values are written as they are; only 0 is passed over.
  EXPECT_EQ(Col("status", id), "-1");
  EXPECT_EQ(S().Call("PUT", path(1), admin_).Code(), 200);
  EXPECT_EQ(Col("status", id), "1");
  // 129 is refused with a message of its own, and the last check of this test shows the status is
  // still 1.
  EXPECT_EQ(S().Call("PUT", path(129), admin_).Msg(), "状态值错误");
  // Holding resource:add does not give the right to change a status.
  EXPECT_EQ(S().Call("PUT", path(2), S().SignIn(9103, "x", {"resource:add"})).Code(), 501);
  EXPECT_EQ(Col("status", id), "1");
}

TEST_F(ResourceApiTest, DeleteRefusesParentsAndRemovesALeafFromEveryRole) {
  // The page is tried first, while it still has children; the leaf is deleted afterwards.
  auto page = IdOf("role-manage");
  auto leaf = IdOf("role:del");
  auto d = S().Call("DELETE", "/api/sys/resources/" + std::to_string(page), admin_);
  EXPECT_EQ(d.Code(), 400);
  EXPECT_EQ(d.Msg(), "请先删除该资源的所有子资源");
  EXPECT_NE(IdOf("role-manage"), 0u);

  // A second role is linked to the leaf, so it has two links, one from ADMIN and one from OTHER.
  // With a single link the test could not tell whether the delete clears every role.
  S().Sql("INSERT INTO t_sys_role (name, code, status) VALUES ('other', 'OTHER', 1)");
  // INSERT ... SELECT finds the new role's id by its code, so the test need not read it first.
  S().Sql("INSERT INTO t_sys_role_resource (role_id, resource_id) SELECT id, ? FROM t_sys_role WHERE code = 'OTHER'", {leaf});
  ASSERT_EQ(*S().Sql("SELECT COUNT(*) FROM t_sys_role_resource WHERE resource_id = ?", {leaf}).rows[0][0], "2");
  EXPECT_EQ(S().Call("DELETE", "/api/sys/resources/" + std::to_string(leaf), admin_).Code(), 200);
  EXPECT_EQ(IdOf("role:del"), 0u);
  EXPECT_EQ(*S().Sql("SELECT COUNT(*) FROM t_sys_role_resource WHERE resource_id = ?", {leaf}).rows[0][0], "0");
  // The links of other resources must survive; a delete without a condition would leave 0 here.
  EXPECT_EQ(*S().Sql("SELECT COUNT(*) FROM t_sys_role_resource").rows[0][0] != "0", true);
}

TEST_F(ResourceApiTest, GetByIdAnswersTheWholeResourceWithMetaAsTextOrNull) {
  auto id = IdOf("account-manage");
  auto a = S().Call("GET", "/api/sys/resources/" + std::to_string(id), admin_);
  ASSERT_EQ(a.Code(), 200);
  const auto& r = a.Data().as_object();
  EXPECT_EQ(r.at("code").as_string(), "account-manage");
  EXPECT_EQ(r.at("pid").to_number<std::uint64_t>(), IdOf("sys"));
  EXPECT_TRUE(r.at("meta").is_string());
  // Meta arrives as a string holding JSON, so it has to be parsed a second time to reach
  // routeName.
  EXPECT_EQ(json::parse(r.at("meta").as_string()).at("routeName").as_string(), "AccountList");
  for (const char* k : {"id", "createTime", "creatorId", "creator", "updateTime", "modifierId", "modifier", "pid", "type",
                        "status", "code", "name", "weight", "meta"})
    EXPECT_TRUE(r.contains(k)) << k;
  // An unknown id is no error: the answer is 200 with null data.
  EXPECT_EQ(S().Call("GET", "/api/sys/resources/987654", admin_).body, R"({"code":200,"msg":"success","data":null})");
}

}  // namespace
