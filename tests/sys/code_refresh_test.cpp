// Changes of roles and resources reach accounts already signed in: through the routes, a removed
// code is refused on the account's very next request and a granted one passes, without a new
// sign-in; accounts the change does not concern keep what they hold.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "sys/admin_fixture.hpp"

namespace {

using sys_test::AdminApiTest;
using sys_test::AdminServer;
namespace json = boost::json;

// Everything here is public because the lambdas in the case table work through a CodeRefreshTest
// reference, and the test body, a derived class, could not reach protected members that way.
class CodeRefreshTest : public AdminApiTest {
 public:
  void SetUp() override {
    AdminApiTest::SetUp();
    // A skip raised in the base SetUp returns only from that function. Going on would make S()
    // dereference a null server_ when MariaDB is not configured.
    if (IsSkipped()) return;
    // One token with the seed's codes makes the changes in every case, and it goes on being used
    // after each ResetData in the loop.
    admin_ = S().SignIn(9201, "codes-admin", AdminServer::AllCodes());
    probeCode_ = IdOf("account:del");
  }

  // Looks the id up in the loaded seed instead of fixing a number in the test; an unknown code
  // makes at(0) throw, which fails the test.
  std::uint64_t IdOf(const std::string& code) {
    return std::stoull(*S().Sql("SELECT id FROM t_sys_resource WHERE code = ?", {code}).rows.at(0).at(0));
  }
  // The password 'x' is a filler, since these accounts get their token from SignIn and never go
  // through the sign-in route.
  std::uint64_t AddAccount(const std::string& name) {
    return S().LastInsertIdOf(
        "INSERT INTO t_sys_account (username, password, status, create_time, update_time) VALUES (?, 'x', 1, NOW(), NOW())",
        {name});
  }
  std::uint64_t AddRole(const std::string& code) {
    return S().LastInsertIdOf("INSERT INTO t_sys_role (name, code, status, remark) VALUES (?, ?, 1, '')",
                              {"role " + code, code});
  }
  // Grant and Link write the state before a change straight to the tables, so that the change
  // under test is the only one that goes through a route.
  void Grant(std::uint64_t role, std::uint64_t resource) {
    S().Sql("INSERT INTO t_sys_role_resource (role_id, resource_id, creator) VALUES (?, ?, 'x')", {role, resource});
  }
  void Link(std::uint64_t account, std::uint64_t role) {
    S().Sql("INSERT INTO t_sys_account_role (account_id, role_id, creator) VALUES (?, ?, 'x')", {account, role});
  }
  // Sends a change as the administrator and expects 200, so a change that was itself refused shows
  // up here and is not mistaken for codes that failed to refresh. An empty object is sent as no
  // body at all.
  int Call(const std::string& method, const std::string& path, const json::object& body = {}) {
    auto a = S().Call(method, path, admin_, body.empty() ? "" : json::serialize(body));
    EXPECT_EQ(a.Code(), 200) << method << " " << path << ": " << a.body;
    return a.Code();
  }
  // A request that needs account:del and changes nothing.
  int Probe(const std::string& token) { return S().Call("DELETE", "/api/sys/accounts/987654", token).Code(); }

  std::string admin_;
  // Id of the account:del resource, which Probe's request needs; the cases grant, alter or delete
  // that resource.
  std::uint64_t probeCode_ = 0;
};

TEST_F(CodeRefreshTest, RoleAndResourceChangesReachSignedInAccountsOnTheirNextRequest) {
  // Each case pairs a starting state with one change made through a route. The probe must give 200
  // when the account holds account:del and 501 when it does not.
  struct Case {
    const char* what;
    bool roleHoldsIt;  // before the change
    const char* roleCode;
    std::function<void(CodeRefreshTest&, std::uint64_t role)> change;
    int after;  // the probe's code after the change
  } cases[] = {
      {"a role's resources lose it", true, "R_LOSE",
       [](CodeRefreshTest& t, std::uint64_t role) {
         // The posted list replaces the role's resources: only role:del is named, so account:del
         // is taken away without being mentioned.
         t.Call("POST", "/api/sys/roles/" + std::to_string(role) + "/resources", {{"id", role}, {"resourceIds", std::to_string(t.IdOf("role:del"))}});
       },
       501},
      {"a role's resources gain it", false, "R_GAIN",
       [](CodeRefreshTest& t, std::uint64_t role) {
         t.Call("POST", "/api/sys/roles/" + std::to_string(role) + "/resources", {{"id", role}, {"resourceIds", std::to_string(t.probeCode_)}});
       },
       200},
      {"the resource disabled", true, "R_RES_OFF",
       [](CodeRefreshTest& t, std::uint64_t) {
         // The new status is the last path segment; here -1 disables the resource.
         t.Call("PUT", "/api/sys/resources/" + std::to_string(t.probeCode_) + "/-1");
       },
       501},
      {"the resource made a menu", true, "R_RES_MENU",
       [](CodeRefreshTest& t, std::uint64_t) {
         // Only the type differs in effect: the code stays account:del, because a resource's code
         // cannot be changed after creation. As a menu the resource no longer grants its code.
         t.Call("POST", "/api/sys/resources",
                {{"id", t.probeCode_}, {"code", "account:del"}, {"name", "删除账号"}, {"type", 1}});
       },
       501},
      {"the resource deleted", true, "R_RES_DEL",
       [](CodeRefreshTest& t, std::uint64_t) { t.Call("DELETE", "/api/sys/resources/" + std::to_string(t.probeCode_)); },
       501},
      {"the role disabled", true, "R_OFF",
       [](CodeRefreshTest& t, std::uint64_t role) {
         // Status 2 disables the role, while its link to the account and its grant are left in
         // place.
         t.Call("POST", "/api/sys/roles", {{"id", role}, {"name", "off"}, {"code", "R_OFF"}, {"status", 2}});
       },
       501},
      {"the role deleted", true, "R_DEL",
       [](CodeRefreshTest& t, std::uint64_t role) { t.Call("DELETE", "/api/sys/roles/" + std::to_string(role)); },
       501},
      {"a common role, held by no link, gains it", false, "COMMON_GAIN",
       [](CodeRefreshTest& t, std::uint64_t role) {
         // No link joins this role to the account; the COMMON at the start of its code is what
         // makes its resources count for the account.
         t.Call("POST", "/api/sys/roles/" + std::to_string(role) + "/resources", {{"id", role}, {"resourceIds", std::to_string(t.probeCode_)}});
       },
       200},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases disable, retype or delete the probe's resource, so each one needs the seed back before
    // it starts.
    S().ResetData();
    // The reset loaded the resources anew, so the id is read again before the grant and the change
    // use it.
    probeCode_ = IdOf("account:del");
    const std::uint64_t role = AddRole(c.roleCode);
    if (c.roleHoldsIt) Grant(role, probeCode_);
    const std::string name = "acct" + std::to_string(++n);
    const std::uint64_t account = AddAccount(name);
    // Comparing the first six characters singles out COMMON_GAIN, whose account must stay without
    // a link for the case to mean anything.
    if (std::string_view(c.roleCode).substr(0, 6) != "COMMON") Link(account, role);
    // Another signed-in account whose codes do not come from this role.
    const std::uint64_t other = AddAccount("other" + std::to_string(n));
    // No role in the tables gives this account account:del; only its sign-in does. Were its codes
    // computed again, it would lose the code and the probe below would turn from 200 to 501.
    const std::string bystander = S().SignIn(other, "other", {"account:del"});
    const std::string token = S().SignIn(account, name, c.roleHoldsIt ? std::vector<std::string>{"account:del"}
                                                                      : std::vector<std::string>{});
    // Checks the starting point with the same token: without it, a case ending in 501 would also
    // pass if the account had never held the code.
    ASSERT_EQ(Probe(token), c.roleHoldsIt ? 200 : 501);
    c.change(*this, role);
    EXPECT_EQ(Probe(token), c.after);
    if (std::string_view(c.roleCode).substr(0, 6) != "COMMON") {
      // Outside what the change reaches (no role, no common one touched): its codes, saved as
      // they came, are not computed again.
      EXPECT_EQ(Probe(bystander), 200);
    }
  }
}

}  // namespace
