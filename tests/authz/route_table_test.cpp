// Every route the console serves has a decision: it demands a permission code, or it stands in the
// list of open routes below with the reason it may be open. Each guarded route then refuses a
// caller without a token and an account without roles, and lets through an account holding only
// its code and the administrator (they may still fail later, for a missing record).
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "authz/authz_fixture.hpp"
#include "base/metrics/metrics.hpp"
#include "support/ws_client.hpp"
#include "server/db/db_handlers.hpp"
#include "server/initialize/router.hpp"

namespace {

using authz::Answer;
using authz::AuthzTest;
using authz::Refused;

struct OpenRoute {
  std::string method, path;
  std::string why;
};

// Routes any caller (no token) or any signed-in account (token) may use, and why.
const std::vector<OpenRoute>& OpenRoutes() {
  static const std::vector<OpenRoute> routes = {
      {"GET", "/api/sys/captcha", "the sign-in page's captcha, asked for before there is a token"},
      {"POST", "/api/sys/accounts/login", "sign-in, where tokens come from"},
      {"POST", "/api/sys/accounts/logout", "ends the caller's own session"},
      {"POST", "/api/sys/accounts/change-password", "the caller's own password"},
      {"GET", "/api/accounts/projects", "the caller's own projects"},
      {"GET", "/api/projects", "answers the caller's projects only (every one with project:all)"},
      {"GET", "/api/projects/:projectId/envs", "answers for the caller's projects only"},
      {"GET", "/api/projects/:projectId/members", "answers for the caller's projects only"},
      {"POST", "/api/redis/test", "checks a JSON body against a fixed sample schema; touches no server or record"},
      {"GET", "/healthz", "operators' probe, outside /api: whether the process serves"},
      {"GET", "/readyz", "operators' probe, outside /api: whether the console database answers"},
      {"GET", "/metrics", "operators' counters, outside /api: route patterns and counts only"},
  };
  return routes;
}

// Codes the seed holds that no route table names, and what reads them.
const std::map<std::string, std::string> kCodesReadElsewhere = {
    {"project:all", "the project scope of the machine, database and Redis services: every project's records"},
    {std::string(server::db::kSqlWriteCode), "exec-sql, for a statement that is no read"},
};

const OpenRoute* FindOpen(const std::string& method, const std::string& path) {
  for (const auto& r : OpenRoutes())
    if (r.method == method && r.path == path) return &r;
  return nullptr;
}

// A concrete request path for a pattern: ids that name no record, a small scan page.
std::string Concrete(const server::initialize::ApiRoute& r) {
  std::string out;
  std::size_t i = 0;
  while (i < r.path.size()) {
    if (r.path[i] != ':') {
      out += r.path[i++];
      continue;
    }
    std::size_t end = r.path.find('/', i);
    if (end == std::string::npos) end = r.path.size();
    const std::string name = r.path.substr(i + 1, end - i - 1);
    out += name == "status" ? "1" : name == "cursor" ? "0" : name == "count" ? "10" : "987654";
    i = end;
  }
  if (r.path.ends_with("/exec-sql")) out += "?sql=" + authz::UrlEncode("SELECT 1");
  return out;
}

Answer Ask(const server::initialize::ApiRoute& r, const std::string& token) {
  const bool body = r.method == "POST" || r.method == "PUT";
  return AuthzTest::S().Call(r.method, Concrete(r), token, body ? "{}" : "");
}

class RouteTable : public AuthzTest {};

TEST_F(RouteTable, EveryRouteHasACodeOrAReasonToBeOpen) {
  const auto listed = server::initialize::ApiRoutes(S().P());
  std::set<std::pair<std::string, std::string>> inTables;
  for (const auto& r : listed) {
    inTables.insert({r.method, r.path});
    const OpenRoute* open = FindOpen(r.method, r.path);
    if (r.code.empty()) {
      EXPECT_NE(open, nullptr) << r.method << " " << r.path << " demands no code and is not in the open list";
    } else {
      EXPECT_EQ(open, nullptr) << r.method << " " << r.path << " demands " << r.code << " but is listed as open";
      EXPECT_TRUE(r.needToken) << r.method << " " << r.path;
    }
  }
  // What the engine serves is what the tables list (a route added by hand needs a decision too).
  std::set<std::pair<std::string, std::string>> served;
  auto engine = server::initialize::InitRouter(S().P());
  for (const auto& r : engine->Stats().Routes()) {
    served.insert({r.Method(), r.Pattern()});
    if (r.Pattern().starts_with("/api")) {
      EXPECT_TRUE(inTables.contains({r.Method(), r.Pattern()})) << r.Method() << " " << r.Pattern() << " is in no table";
    } else {
      EXPECT_NE(FindOpen(r.Method(), r.Pattern()), nullptr) << r.Method() << " " << r.Pattern() << " has no decision";
    }
  }
  for (const auto& r : listed) EXPECT_TRUE(served.contains({r.method, r.path})) << r.method << " " << r.path;
  for (const auto& o : OpenRoutes())
    EXPECT_TRUE(served.contains({o.method, o.path})) << "the open list names a route that is not served: " << o.path;
}

// The seed holds every code a route demands as a permission the administrator role grants, and
// no code that nothing reads.
TEST_F(RouteTable, EveryCodeIsASeedPermissionOfTheAdministrator) {
  std::set<std::string> demanded;
  for (const auto& r : server::initialize::ApiRoutes(S().P()))
    if (!r.code.empty()) demanded.insert(r.code);
  std::set<std::string> seeded, granted;
  for (const auto& row : S().Sql("SELECT code FROM t_sys_resource WHERE type = 2").rows) seeded.insert(*row[0]);
  for (const auto& row : S().Sql("SELECT r.code FROM t_sys_resource r JOIN t_sys_role_resource rr ON rr.resource_id = r.id "
                                 "JOIN t_sys_role ro ON ro.id = rr.role_id AND ro.code = 'ADMIN' WHERE r.type = 2")
                             .rows)
    granted.insert(*row[0]);
  for (const auto& c : demanded) {
    EXPECT_TRUE(seeded.contains(c)) << c << " is no permission of db/seed.sql";
    EXPECT_TRUE(granted.contains(c)) << c << " is not granted to the ADMIN role by db/seed.sql";
  }
  for (const auto& c : seeded)
    EXPECT_TRUE(demanded.contains(c) || kCodesReadElsewhere.contains(c)) << c << " is seeded but demanded nowhere";
  for (const auto& [c, why] : kCodesReadElsewhere) EXPECT_TRUE(granted.contains(c)) << c << " (" << why << ")";
}

TEST_F(RouteTable, GuardedRoutesLetOnlyTheirCodeThrough) {
  const auto routes = server::initialize::ApiRoutes(S().P());
  std::set<std::string> codes;
  for (const auto& r : routes)
    if (!r.code.empty()) codes.insert(r.code);
  int checked = 0;
  for (const auto& r : routes) {
    if (r.code.empty() || r.webSocket) continue;
    ++checked;
    const std::string what = r.method + " " + r.path + " [" + r.code + "]";
    Answer anonymous = Ask(r, "");
    EXPECT_TRUE(Refused(anonymous)) << what << " without a token: " << anonymous.body;
    Answer none = Ask(r, noRoleToken_);
    EXPECT_TRUE(Refused(none)) << what << " for an account without roles: " << none.body;
    // Every other code but this one: still refused.
    std::vector<std::string> others;
    for (const auto& c : codes)
      if (c != r.code) others.push_back(c);
    Answer wrong = Ask(r, Holding(others));
    EXPECT_TRUE(Refused(wrong)) << what << " holding every other code: " << wrong.body;
    Answer holder = Ask(r, Holding({r.code}));
    EXPECT_FALSE(Refused(holder)) << what << " holding only its code: " << holder.body;
    Answer admin = Ask(r, adminToken_);
    EXPECT_FALSE(Refused(admin)) << what << " as the administrator: " << admin.body;
  }
  EXPECT_GT(checked, 40);
}

TEST_F(RouteTable, OpenRoutesNeedNoCode) {
  for (const auto& r : server::initialize::ApiRoutes(S().P())) {
    if (!r.code.empty()) continue;
    const std::string what = r.method + " " + r.path;
    if (!r.needToken) {
      EXPECT_FALSE(Refused(Ask(r, ""))) << what << " without a token";
      continue;
    }
    EXPECT_TRUE(Refused(Ask(r, ""))) << what << " without a token";
    // A session of its own: signing out ends the token it is sent with.
    const std::string token = S().SignedIn(holderId_ + 1000, "authz-open", {});
    Answer a = Ask(r, r.path.ends_with("/logout") ? token : noRoleToken_);
    EXPECT_FALSE(Refused(a)) << what << " for an account without roles: " << a.body;
  }
}

// The terminal answers over its socket: "没有权限" unless the account holds its code.
TEST_F(RouteTable, TerminalDemandsItsCode) {
  const auto routes = server::initialize::ApiRoutes(S().P());
  int sockets = 0;
  for (const auto& r : routes) {
    if (!r.webSocket) continue;
    ++sockets;
    const std::string target = Concrete(r);
    auto refused = [&](const std::string& token) {
      term_test::WsClient ws(S().Port(), target, 0, token.empty() ? "" : "Authorization: " + token + "\r\n");
      return ws.status != 101 || ws.WaitFor("没有权限");
    };
    EXPECT_TRUE(refused("")) << r.path << " without a token";
    EXPECT_TRUE(refused(noRoleToken_)) << r.path << " for an account without roles";
    term_test::WsClient ws(S().Port(), target, 0, "Authorization: " + Holding({r.code}) + "\r\n");
    ASSERT_EQ(ws.status, 101) << r.path;
    EXPECT_NE(ws.WaitClose(std::chrono::seconds(10)), -1);
    EXPECT_EQ(ws.screen.find("没有权限"), std::string::npos) << r.path << " holding " << r.code << ": " << ws.screen;
  }
  EXPECT_EQ(sockets, 1);
}

}  // namespace
