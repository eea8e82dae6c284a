// Simultaneous identical assignments store each link once (the tables' unique keys) and every one
// of them answers success: the link asked for exists.
#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

#include "support/at_once.hpp"
#include "sys/admin_fixture.hpp"

namespace {

using sys_test::AdminApiTest;
using sys_test::AdminServer;
using sys_test::Answer;
namespace json = boost::json;

// Each of these callers sends the same request, so they compete to insert the same links.
constexpr int kAtOnce = 50;

// Signs in one administrator whose token all the simultaneous requests share, and offers the
// queries that count stored links.
class UniqueLinks : public AdminApiTest {
 protected:
  void SetUp() override {
    AdminApiTest::SetUp();
    if (IsSkipped()) return;
    admin_ = S().SignIn(9301, "link-admin", AdminServer::AllCodes());
  }
  // The three lowest ids as a comma-separated list, the form the assignment route takes. The table
  // name is joined into the statement, so pass fixed names only.
  std::string Ids(const std::string& table) {
    std::string csv;
    for (const auto& row : S().Sql("SELECT id FROM " + table + " ORDER BY id LIMIT 3").rows)
      csv += (csv.empty() ? "" : ",") + *row[0];
    return csv;
  }
  // The pairs stored more than once.
  std::string Repeated(const std::string& table, const std::string& a, const std::string& b) {
    // The inner query gives one row for each pair found more than once and the outer one counts
    // those rows, so "0" means no repeats.
    auto r = S().Sql("SELECT COUNT(*) FROM (SELECT 1 FROM " + table + " GROUP BY " + a + ", " + b +
                     " HAVING COUNT(*) > 1) d");
    return *r.rows.at(0).at(0);
  }
  // A caller that loses the race must also get 200, not an error about a duplicate key.
  void ExpectAllSucceeded(const std::vector<Answer>& answers) {
    for (const auto& a : answers) EXPECT_EQ(a.Code(), 200) << a.body;
  }
  std::string admin_;
};

TEST_F(UniqueLinks, SimultaneousRoleResourceAssignmentsStoreEachLinkOnce) {
  // The role is inserted directly, so it starts with no links and the count below comes from the
  // requests alone.
  const auto role = S().LastInsertIdOf("INSERT INTO t_sys_role (status, name, remark, code, type, create_time) "
                                       "VALUES (1, 'r', '', 'LINKS', 0, NOW())");
  const std::string resources = Ids("t_sys_resource");
  const std::string body = json::serialize(json::object{{"id", role}, {"resourceIds", resources}});
  ExpectAllSucceeded(quillon_test::AtOnce(kAtOnce, [&](int) {
    return S().Call("POST", "/api/sys/roles/" + std::to_string(role) + "/resources", admin_, body);
  }));
  // 50 requests of 3 links each ask for 150 inserts; 3 rows may remain.
  EXPECT_EQ(*S().Sql("SELECT COUNT(*) FROM t_sys_role_resource WHERE role_id = ?", {role}).rows[0][0], "3");
  EXPECT_EQ(Repeated("t_sys_role_resource", "role_id", "resource_id"), "0");
}

TEST_F(UniqueLinks, SimultaneousAccountRoleAssignmentsStoreEachLinkOnce) {
  // Nobody signs in as this account, so its password need not be a real hash.
  const auto account = S().LastInsertIdOf("INSERT INTO t_sys_account (username, password, status, create_time) "
                                          "VALUES ('linked', 'x', 1, NOW())");
  // Each code also serves as the role's name, so it is bound twice.
  for (const char* code : {"L1", "L2", "L3"})
    S().Sql("INSERT INTO t_sys_role (status, name, remark, code, type, create_time) VALUES (1, ?, '', ?, 0, NOW())",
            {code, code});
  std::string roles;
  // Reads back the ids the table gave the three roles, as the request names roles by id.
  for (const auto& row : S().Sql("SELECT id FROM t_sys_role WHERE code IN ('L1', 'L2', 'L3') ORDER BY id").rows)
    roles += (roles.empty() ? "" : ",") + *row[0];
  const std::string body = json::serialize(json::object{{"id", account}, {"roleIds", roles}});
  ExpectAllSucceeded(quillon_test::AtOnce(kAtOnce, [&](int) {
    return S().Call("POST", "/api/sys/accounts/roles", admin_, body);
  }));
  EXPECT_EQ(*S().Sql("SELECT COUNT(*) FROM t_sys_account_role WHERE account_id = ?", {account}).rows[0][0], "3");
  // The total of 3 could hide a repeated pair beside a missing one; this rules that out.
  EXPECT_EQ(Repeated("t_sys_account_role", "account_id", "role_id"), "0");
}

}  // namespace
