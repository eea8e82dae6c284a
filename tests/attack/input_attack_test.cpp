// Hostile text where the console expects data: SQL in every filter, order and paging parameter of
// every list route, abused JSON in every body, and file names that would write headers of their
// own. Each is refused with a clear answer or handled as plain data; none changes the database
// beyond what the request asks for, and none reaches SQL as SQL.
#include <gtest/gtest.h>

#include <chrono>

#include "attack/attack_fixture.hpp"
#include "support/url_encode.hpp"

namespace {

using attack::Answer;
using attack::Attack;
using attack::Fingerprint;

std::vector<std::string> AllCodes() {
  return {"account:list", "account:add", "account:del", "account:saveRoles", "role:list", "role:add", "role:del",
          "role:saveResources", "resource:list", "resource:add", "resource:changeStatus", "resource:delete",
          "project:save", "project:env:save", "project:member:add", "project:member:del", "project:all",
          "machine:list", "machine:save", "machine:del", "machine:status", "machine:terminal", "machine:file:list",
          "machine:file:read", "machine:file:add", "machine:file:del", "machine:file:write", "machine:file:upload",
          "machine:file:rm", "machine:script:list", "machine:script:save", "machine:script:del",
          "machine:script:run", "db:list", "db:save", "db:del", "db:sql:read", "db:sql:write", "db:meta",
          "db:sql:saved", "redis:list", "redis:save", "redis:del", "redis:data:read", "redis:data:write"};
}

// Makes one shell word of any text without a NUL. Inside single quotes only the quote itself is
// special, so it is closed, written escaped and opened again: a'b becomes 'a'\''b'. Newlines,
// backslashes and double quotes pass unchanged.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// A project, an environment, a member, a machine, a file entry, a script, a database and a Redis
// server, so that each list has rows a wrong filter would leak.
void Populate(login_test::ConsoleServer& s, std::uint64_t admin) {
  // Rows with the fixed id 1 go into t_db and t_redis below; one left by an earlier test would
  // make that insert fail on its key.
  for (const char* t : {"t_db", "t_db_sql", "t_redis"}) s.Sql(std::string("TRUNCATE TABLE ") + t);
  // The ids are set by hand because the routes under test name them, as in "/api/projects/1/envs".
  s.Sql("INSERT INTO t_project (id, name, remark, create_time) VALUES (1, 'proj', 'r', NOW())");
  s.Sql("INSERT INTO t_project_env (id, name, project_id, remark, create_time) VALUES (1, 'dev', 1, 'r', NOW())");
  s.Sql("INSERT INTO t_project_member (account_id, username, project_id, create_time) VALUES (?, 'boss', 1, NOW())", {admin});
  s.Sql("INSERT INTO t_machine (id, name, ip, username, password, port, create_time) "
        "VALUES (1, 'box', '127.0.0.1', 'u', 'p', 1, NOW())");
  s.Sql("INSERT INTO t_machine_file (id, name, machine_id, type, path, create_time) VALUES (1, 'f', 1, 1, '/tmp', NOW())");
  s.Sql("INSERT INTO t_machine_script (id, name, machine_id, type, description, params, script, create_time) "
        "VALUES (1, 's', 1, 1, 'd', '', 'echo hi', NOW())");
  // The database record points at the console's own test schema. The metadata routes thus have a
  // real server to query, and it holds the very tables the payloads name.
  const auto& o = s.AdminOptions();
  s.Sql("INSERT INTO t_db (id, name, type, host, port, network, username, password, `database`, project_id, "
        "project, env_id, env, create_time) VALUES (1, 'db', 'mysql', ?, ?, 'tcp', ?, ?, ?, 1, 'proj', 1, 'dev', NOW())",
        {o.host, static_cast<std::int64_t>(o.port), o.user, o.password, s.SchemaName()});
  s.Sql("INSERT INTO t_db_sql (db_id, type, `sql`, creator_id, creator, create_time) VALUES (1, 1, 'select 1', ?, 'boss', NOW())",
        {admin});
  // Without the variable the record points at port 1. If the scan route then answers with an
  // error, the row comparison leaves it out, but the other checks still apply.
  const char* redisPort = std::getenv("QUILLON_REDIS_PORT");
  s.Sql("INSERT INTO t_redis (id, host, password, db, project_id, project, env_id, env, create_time) "
        "VALUES (1, ?, '', 0, 1, 'proj', 1, 'dev', NOW())",
        {std::string("127.0.0.1:") + (redisPort ? redisPort : "1")});
}

TEST_F(Attack, SqlTextInListParametersIsData) {
  const auto admin = S().AddAccount("boss", "STORED-HASH-MARKER");
  S().GrantAdmin(admin);
  const std::string token = S().SignedIn(admin, "boss", AllCodes());
  Populate(S(), admin);

  struct Route {
    std::string path;
    std::vector<std::string> textFilters;  // no row holds the payload: the list must come back empty
    std::vector<std::string> otherParams;
  } routes[] = {
      {"/api/sys/accounts", {"username"}, {}},
      {"/api/sys/roles", {}, {"name", "code"}},
      {"/api/sys/resources", {}, {"name", "code"}},
      {"/api/sys/accounts/1/roles", {}, {}},
      {"/api/sys/accounts/1/resources", {}, {}},
      {"/api/sys/roles/1/resources", {}, {}},
      {"/api/accounts/projects", {}, {"name"}},
      {"/api/projects", {"name", "remark"}, {"id", "createTime", "creatorId"}},
      {"/api/projects/1/envs", {}, {"name", "projectId"}},
      {"/api/projects/1/members", {}, {"username", "accountId"}},
      {"/api/dbs", {"database", "name", "host", "username"}, {"projectId", "envId", "port", "type", "password"}},
      {"/api/dbs/1/sql", {}, {"type"}},
      {"/api/dbs/1/t-metadata", {}, {}},
      {"/api/dbs/1/c-metadata", {"tableName"}, {}},
      {"/api/dbs/1/hint-tables", {}, {}},
      {"/api/redis", {"host"}, {"projectId", "envId", "db", "password"}},
      {"/api/redis/1/scan/0/10", {"match"}, {}},
      {"/api/machines", {"name", "ip"}, {"projectId"}},
      {"/api/machines/1/scripts", {"name"}, {"type"}},
      {"/api/machines/1/files", {"name"}, {"type"}},
  };
  const std::vector<std::string> common = {"pageNum", "pageSize", "orderBy", "order", "sort", "limit", "offset"};
  const std::vector<std::string> payloads = {
      "' OR '1'='1",
      "\" OR \"1\"=\"1",
      "x' OR 1=1 -- ",
      "x' OR 1=1 #",
      "%' OR '%'='",
      "%",
      "_",
      "1 OR 1=1",
      "1) OR (1=1",
      "1; DROP TABLE t_sys_account",
      "x'; UPDATE t_sys_account SET status=0; -- ",
      "' UNION SELECT password,password,password,password,password,password,password,password,password,password "
      "FROM t_sys_account -- ",
      "id DESC, (SELECT SLEEP(2))",
      "IF(1=1,SLEEP(2),0)",
      "x' AND SLEEP(2) AND 'a'='a",
      "`id`; DELETE FROM t_project",
      "id`, `password",
      "\\' OR 1=1 -- ",
      "\xbf' OR 1=1 -- ",
      "\xef\xbc\x87 OR 1=1 -- ",
      "x\0' OR 1=1",
      "-1",
      "0",
      "99999999999999999999999",
      "1e308",
      "0x7FFFFFFF",
      "*",
      "*\r\nFLUSHALL\r\n",
  };
  // Rows an answer holds: the page's total, else the length of its list.
  auto rows = [](const Answer& a) -> std::int64_t {
    const auto& d = a.Data();
    if (d.is_array()) return static_cast<std::int64_t>(d.as_array().size());
    if (!d.is_object()) return -1;
    if (const auto* t = d.as_object().if_contains("total"); t && t->is_number()) return t->to_number<std::int64_t>();
    if (const auto* l = d.as_object().if_contains("list"); l && l->is_array()) return static_cast<std::int64_t>(l->as_array().size());
    return -1;
  };
  const std::string before = Fingerprint(S());
  int requests = 0, compared = 0;
  for (const auto& r : routes) {
    std::vector<std::string> params = r.textFilters;
    params.insert(params.end(), r.otherParams.begin(), r.otherParams.end());
    params.insert(params.end(), common.begin(), common.end());
    for (const auto& param : params) {
      // What a harmless value that matches nothing gives: a payload read as data gives the same.
      Answer plain = S().Call("GET", r.path + "?" + param + "=zzz-matches-nothing", token);
      ++requests;
      for (const auto& payload : payloads) {
        const std::string target = r.path + "?" + param + "=" + quillon_test::UrlEncode(payload);
        const auto start = std::chrono::steady_clock::now();
        Answer a = S().Call("GET", target, token);
        const auto took = std::chrono::steady_clock::now() - start;
        ++requests;
        const std::string what = target + " -> " + a.body.substr(0, 300);
        ASSERT_EQ(a.status, 200) << what;
        // An envelope, answered or refused with a message; never the server's own failure.
        EXPECT_NE(a.Code(), -1) << what;
        EXPECT_NE(a.Code(), 500) << what;
        EXPECT_LT(took, std::chrono::milliseconds(1900)) << "a SLEEP ran: " << what;
        EXPECT_EQ(a.body.find("STORED-HASH-MARKER"), std::string::npos) << what;
        // LIKE's own wildcards and Redis' glob may match more; anything else matches like the
        // harmless value.
        const bool wildcard = payload == "%" || payload == "_" || payload == "*" || payload.find('%') == 0 ||
                              payload.find('*') == 0;
        if (!wildcard && a.Code() == 200 && plain.Code() == 200) {
          ++compared;
          EXPECT_EQ(rows(a), rows(plain)) << "matched as SQL: " << what << "\n  harmless: " << plain.body.substr(0, 200);
        }
      }
    }
  }
  EXPECT_GT(compared, 1000);
  EXPECT_EQ(Fingerprint(S()), before) << "a list request changed the console database";
  RecordProperty("requests", requests);
}

// Each POST route of the route tables, with a body the binder must refuse. (The two PUT routes,
// change-status of accounts and resources, take their values from the path and read no body.)
struct BodyRoute {
  std::string method, path;
};
// The ids in these paths are those Populate inserts, so a route is not refused merely because its
// project, database or machine does not exist.
std::vector<BodyRoute> BodyRoutes() {
  return {
      {"POST", "/api/sys/accounts/login"},        {"POST", "/api/sys/accounts"},
      {"POST", "/api/sys/accounts/roles"},
      {"POST", "/api/sys/accounts/change-password"}, {"POST", "/api/sys/resources"},
      {"POST", "/api/sys/roles"},
      {"POST", "/api/sys/roles/1/resources"},     {"POST", "/api/projects"},
      {"POST", "/api/projects/1/envs"},           {"POST", "/api/projects/1/members"},
      {"POST", "/api/dbs"},                       {"POST", "/api/dbs/1/sql"},
      {"POST", "/api/redis"},                     {"POST", "/api/redis/1/string-value"},
      {"POST", "/api/redis/1/hash-value"},        {"POST", "/api/redis/test"},
      {"POST", "/api/machines"},                  {"POST", "/api/machines/1/scripts"},
      {"POST", "/api/machines/1/files"},          {"POST", "/api/machines/1/files/1/write"},
  };
}

// Nest(2, "[", "1", "]") gives [[1]], and with {"name": as the opening text the depth lies in the
// values: {"name":{"name":1}}. It uses loops, so even 100,000 levels cost this side no stack.
std::string Nest(int depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// Sends every body to every route, 20 times 19 or 380 requests, and accepts only a refusal. The
// deep ones would exhaust the stack of a parser that recurses without a limit, which would show as
// a lost connection or a server that no longer answers.
TEST_F(Attack, AbusedJsonBodiesAreRefusedOrReadAsData) {
  const auto admin = S().AddAccount("boss", "STORED-HASH-MARKER");
  S().GrantAdmin(admin);
  const std::string token = S().SignedIn(admin, "boss", AllCodes());
  Populate(S(), admin);
  // The numbers sit beyond what their types hold: a double ends near 1.8e308, so 1e400 would
  // become infinity. Of the broken UTF-8, FF and FE never occur in it, C0 AF is an overlong slash
  // and ED A0 80 an encoded surrogate. Other entries are valid JSON that is not an object, or text
  // a lenient parser would let through, such as a comment or a second value.
  struct Body {
    std::string name, text;
  } bodies[] = {
      {"arrays nested 100000 deep", Nest(100000, "[", "1", "]")},
      {"objects nested 10000 deep", Nest(10000, "{\"name\":", "1", "}")},
      {"nesting inside a member", "{\"name\":" + Nest(5000, "[", "\"x\"", "]") + "}"},
      {"number past a double", R"({"id":1e400,"name":"n","port":1e400,"status":1e400,"pid":1e400})"},
      {"integer past 64 bits", R"({"id":123456789012345678901234567890,"projectId":123456789012345678901234567890})"},
      {"negative huge", R"({"id":-1e308,"port":-99999999999999999999,"status":-1e308})"},
      {"30,000 digits", "{\"id\":" + std::string(30000, '9') + "}"},
      {"invalid UTF-8 in a text", "{\"name\":\"\xff\xfe\xfd\",\"username\":\"\xc0\xaf\",\"remark\":\"\xed\xa0\x80\"}"},
      {"invalid UTF-8 in a key", "{\"na\xffme\":\"x\"}"},
      {"lone surrogate escape", R"({"name":"\ud800","username":"\udfff"})"},
      {"NUL escape", R"({"name":"a\u0000b","username":"a\u0000b"})"},
      {"not an object", "[1,2,3]"},
      {"a bare text", "\"x\""},
      {"null", "null"},
      {"truncated", "{\"name\":\"x"},
      {"trailing garbage", "{\"name\":\"x\"} {\"name\":\"y\"}"},
      {"byte-order mark", "\xef\xbb\xbf{\"name\":\"x\"}"},
      {"comments", "{/* c */\"name\":\"x\"}"},
      {"wrong types", R"({"id":"1","name":1,"port":"x","status":[],"pid":{}})"},
  };
  const std::string before = Fingerprint(S());
  int requests = 0;
  for (const auto& r : BodyRoutes()) {
    for (const auto& b : bodies) {
      auto a = attack::RawCall(S().Port(), attack::Request(r.method, r.path, token, b.text));
      ++requests;
      const std::string what = r.method + " " + r.path + " with " + b.name + " -> " + std::to_string(a.status) + " " +
                               a.body.substr(0, 300);
      // Stops at the first request that brought no HTTP status, since the rest would probably fail
      // for the same reason and bury the body that caused it.
      ASSERT_NE(a.status, 0) << what;
      // A body may be turned down by the HTTP layer with 400 or 413, or by the console with a 200
      // whose envelope holds the refusal.
      EXPECT_TRUE(a.status == 200 || a.status == 400 || a.status == 413) << what;
      if (a.status == 200) {
        EXPECT_NE(a.Code(), -1) << what;
        // Success is ruled out for every pair. This includes bodies that parse well, such as the
        // one with wrong types, so each route has to check what it was given and not only whether
        // it was JSON.
        EXPECT_NE(a.Code(), 200) << what;
        EXPECT_NE(a.Code(), 500) << what;
      }
    }
  }
  EXPECT_EQ(Fingerprint(S()), before) << "a refused body changed the console database";
  EXPECT_EQ(S().Call("GET", "/api/projects", token).Code(), 200) << "still serving";
  RecordProperty("requests", requests);
}

// A repeated member means what it means to the browser's JSON.parse: the last one counts, for the
// record saved and for the operation log alike. Of keys differing only in case, the field's own
// spelling wins wherever it stands; without it, the first.
TEST_F(Attack, DuplicateKeysTakeTheLastMember) {
  const auto admin = S().AddAccount("boss", "unused");
  const std::string token = S().SignedIn(admin, "boss", AllCodes());
  // In the first body both keys are exactly "name", so "second" replaces "first". In the third
  // neither is, so the earlier one, "a", stays. The second and fourth show that an exact key wins
  // both before and after its capitalised rival.
  struct Case {
    std::string body, saved;
  } cases[] = {
      {R"({"name":"first","remark":"r","name":"second"})", "second"},
      {R"({"name":"lower","remark":"r","Name":"upper"})", "lower"},
      {R"({"NAME":"a","remark":"r","Name":"b"})", "a"},
      {R"({"Name":"upper2","remark":"r","name":"lower2"})", "lower2"},
  };
  for (const auto& tc : cases) {
    // Emptied for each case, so the single row read back below is the one this body saved.
    S().Sql("TRUNCATE TABLE t_project");
    Answer a = S().Call("POST", "/api/projects", token, tc.body);
    ASSERT_EQ(a.Code(), 200) << tc.body << ": " << a.body;
    auto rows = S().Sql("SELECT name FROM t_project").rows;
    ASSERT_EQ(rows.size(), 1u) << tc.body;
    // A NULL name is read as an empty text, which equals none of the expected names, so it is
    // reported as a failure and does not throw.
    EXPECT_EQ(rows[0][0].value_or(""), tc.saved) << tc.body;
  }
}

// File names become the Content-Disposition of a download: none may end the header, add one,
// or add a parameter of its own.
TEST_F(Attack, FileNamesCannotWriteHeaders) {
  QUILLON_REQUIRE_SSH(env);
  const auto ops = S().AddAccount("ops", "unused");
  const std::string token = S().SignedIn(ops, "ops", AllCodes());
  for (std::uint64_t id = 1; id <= 8; ++id) S().P().machines.Clients().Close(id);
  boost::json::object body{{"name", "box"}, {"ip", env.host}, {"port", env.port},
                           {"username", env.user}, {"password", env.password}};
  ASSERT_EQ(S().Call("POST", "/api/machines", token, boost::json::serialize(body)).Code(), 200);
  const std::string machine = S().Sql("SELECT id FROM t_machine WHERE name = 'box'").rows.at(0).at(0).value();
  const std::string dir = "/tmp/quillon-attack-names-" + std::to_string(::getpid());
  Answer saved = S().Call("POST", "/api/machines/" + machine + "/files", token,
                          boost::json::serialize(boost::json::object{
                              {"Name", "tmp"}, {"MachineId", std::stoull(machine)}, {"Type", 1}, {"Path", dir}}));
  ASSERT_EQ(saved.Code(), 200) << saved.body;
  const std::string fileId = S().Sql("SELECT id FROM t_machine_file").rows.at(0).at(0).value();
  auto cli = S().P().machines.Machines().GetCli(std::stoull(machine));

  struct Case {
    std::string name;
    std::string disposition;  // what the header must be
  } cases[] = {
      {"plain.txt", "attachment; filename=plain.txt"},
      {"a\r\nSet-Cookie: s=1", "attachment; filename=\"aSet-Cookie: s=1\"; filename*=UTF-8''aSet-Cookie%3A%20s%3D1"},
      {"b\nX-Injected: 1", "attachment; filename=\"bX-Injected: 1\"; filename*=UTF-8''bX-Injected%3A%201"},
      {"c.txt; filename*=UTF-8''evil.exe",
       "attachment; filename=\"c.txt; filename*=UTF-8''evil.exe\"; filename*=UTF-8''c.txt%3B%20filename%2A%3DUTF-8%27%27evil.exe"},
      {"d\".exe", "attachment; filename=\"d_.exe\"; filename*=UTF-8''d%22.exe"},
      {"e\\f", "attachment; filename=\"e_f\"; filename*=UTF-8''e%5Cf"},
      {"报告 1.txt", "attachment; filename=\"______ 1.txt\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.txt"},
      {"tab\there", "attachment; filename=tabhere"},
  };
  std::string make = "mkdir -p '" + dir + "'";
  for (const auto& tc : cases) make += " && printf x > " + Quote(dir + "/" + tc.name);
  cli->Run(make);
  for (const auto& tc : cases) {
    const std::string target = "/api/machines/" + machine + "/files/" + fileId + "/read?type=1&path=" +
                               quillon_test::UrlEncode(dir + "/" + tc.name) + "&token=" + token;
    auto a = attack::RawCall(S().Port(), attack::Request("GET", target));
    ASSERT_EQ(a.status, 200) << tc.name << ": " << a.body;
    EXPECT_EQ(a.body, "x") << tc.name;
    EXPECT_EQ(a.Header("content-disposition"), tc.disposition) << tc.name;
    for (const auto& line : a.headerLines) {
      EXPECT_NE(line.rfind("Set-Cookie", 0), 0u) << tc.name << ": " << line;
      EXPECT_NE(line.rfind("X-Injected", 0), 0u) << tc.name << ": " << line;
    }
    int dispositions = 0;
    for (const auto& line : a.headerLines) dispositions += strncasecmp(line.c_str(), "content-disposition:", 20) == 0;
    EXPECT_EQ(dispositions, 1) << tc.name;
  }
  cli->Run("rm -rf '" + dir + "'");
}

}  // namespace
