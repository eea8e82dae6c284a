// Project scoping of targets through HTTP against the real console, MariaDB, Redis and the test
// sshd: a project's databases, Redis servers and machines answer its members and the holders of
// project:all, and answer every other account exactly as records that do not exist. Machines
// without a project answer everyone. Also the migration that gives machines their project.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/ssh_fixture.hpp"
#include "support/redis_env.hpp"
#include "support/ws_client.hpp"
#include "support/mysql_env.hpp"
#include "support/console_fixture.hpp"

namespace {

using login_test::Answer;
using login_test::ConsoleTest;
using machine_test::SshEnvFromEnv;
using Names = std::vector<std::string>;

// The tests send this id to the same routes as a real one and compare the two bodies. It must stay
// above any id the inserts of these tests can reach, or the reference answer would be that of a
// real record.
constexpr std::uint64_t kMissing = 999999;  // no record has this id

// Parameter of the console fixture: the schema prefix and the configuration hook for the tests of
// this suite.
struct ScopeTag {
  static constexpr const char* kSchemaPrefix = "quillon_t_scope";
  static void Configure(base::config::Config& c) { login_test::UseKnownHostsCopy(c, "scope", "strict"); }
};

// One account of the table: its token and whether it sees the project's targets.
struct Who {
  const char* name;
  std::string token;
  // Picks the branch in ExpectTable: true runs the probe's own check, false compares the answer
  // with that for kMissing.
  bool sees;
};

// One route of a target: its call, and what a usable answer looks like.
struct Probe {
  const char* what;
  // Takes the id as an argument so that the same probe can run against the real target and against
  // kMissing.
  std::function<Answer(const std::string& token, std::uint64_t id)> call;
  // Returns void so that it may use ASSERT_*: a fatal failure then leaves this check alone, and
  // ExpectTable goes on with the next probe.
  std::function<void(const Answer&, const std::string& where)> usable;
};

// The check for probes where the code is enough and the data is not looked at.
void Succeeds(const Answer& a, const std::string& where) { EXPECT_EQ(a.Code(), 200) << where << ": " << a.body; }

// Fixture with two projects and three signed-in accounts. The member and the outsider hold the
// same codes and differ in one membership row; the holder has no membership but has project:all. A
// difference between their answers therefore comes from the scope and not from a missing
// permission.
class ProjectScope : public ConsoleTest<ScopeTag> {
 protected:
  void SetUp() override {
    ConsoleTest<ScopeTag>::SetUp();
    // GTEST_SKIP in the base SetUp returns from that function alone, so the skip has to be checked
    // again here before S() is used.
    if (IsSkipped()) return;
    auto ssh = SshEnvFromEnv();
    auto redis = redis_test::ServersFromEnv();
    if (!ssh || !redis) GTEST_SKIP() << "test sshd or Redis not configured (run: eval \"$(scripts/services.sh env)\")";
    ssh_ = *ssh;
    redis_ = *redis;
    // The tests compare whole lists and row counts, so rows left by an earlier test would break
    // them. TRUNCATE also restarts the auto-increment ids.
    for (const char* t : {"t_db", "t_db_sql", "t_redis"}) S().Sql(std::string("TRUNCATE TABLE ") + t);
    // Clients are kept by machine id, and a later test may get the same ids for other machines. A
    // test here inserts two machines at most, well within the eight ids closed.
    for (std::uint64_t id = 1; id <= 8; ++id) S().P().machines.Clients().Close(id);

    // Every code of the seed but project:all: what an account may do is not what it may see.
    std::vector<std::string> codes;
    // The pattern takes the codes that contain a colon. A NULL code cannot match LIKE, so value()
    // below has something to return.
    for (const auto& row : S().Sql("SELECT code FROM t_sys_resource WHERE code LIKE '%:%'").rows)
      if (row.at(0) != "project:all") codes.push_back(row.at(0).value());
    memberId_ = S().AddAccount("mia", "unused");
    outsiderId_ = S().AddAccount("otto", "unused");
    holderId_ = S().AddAccount("ada", "unused");
    // These two sign-ins must come before project:all is appended below; after it, both accounts
    // would see every project and the refusals could not be tested.
    member_ = S().SignedIn(memberId_, "mia", codes);
    outsider_ = S().SignedIn(outsiderId_, "otto", codes);
    codes.emplace_back("project:all");
    holder_ = S().SignedIn(holderId_, "ada", codes);

    // The remark 'p' is read back later to show that a refused edit changed nothing.
    project_ = Insert("INSERT INTO t_project (name, remark, create_time) VALUES ('scoped', 'p', NOW())");
    // Nobody is a member of this project, so of the three accounts only the holder sees its
    // records.
    other_ = Insert("INSERT INTO t_project (name, remark, create_time) VALUES ('other', 'q', NOW())");
    S().Sql("INSERT INTO t_project_env (name, project_id, create_time) VALUES ('prod', ?, NOW())", {project_});
    // The single membership of the setup. The project test counts on exactly one row here when it
    // checks that refused writes added or removed none.
    S().Sql("INSERT INTO t_project_member (account_id, username, project_id, create_time) VALUES (?, 'mia', ?, NOW())",
            {memberId_, project_});
  }

  // Returns the auto-increment id of the new row, which the tests then use in paths and as a
  // foreign key. Rows go in by SQL, past the console's own checks, so a test can place a record in
  // any project.
  std::uint64_t Insert(const std::string& sql, const std::vector<base::mysql::Arg>& args = {}) {
    return S().Sql(sql, args).lastInsertId;
  }
  // Rows inserted by SQL skip the save routes, so the password has to be sealed here with the
  // console's own secrets for the console to be able to open it.
  std::string Sealed(const std::string& password) { return S().P().secrets.Seal(password); }

  // The console's own schema (or `database`, only ever listed) as a managed database of the project.
  std::uint64_t NewDb(const std::string& name, std::uint64_t projectId, const std::string& database = {}) {
    // The record carries the login of the test's own admin connection, so statements sent through
    // the console run on the console's schema. That is why the probes can look for t_db and
    // t_machine in the metadata.
    const auto& o = S().AdminOptions();
    return Insert(
        "INSERT INTO t_db (name, type, host, port, network, username, password, `database`, project_id, project, "
        "env_id, env, create_time) VALUES (?, 'mysql', ?, ?, 'tcp', ?, ?, ?, ?, 'p', 1, 'prod', NOW())",
        {name, o.host, o.port, o.user, Sealed(o.password), database.empty() ? S().SchemaName() : database, projectId});
  }
  // All records point at the same server and differ in the database number, which the tests use to
  // tell them apart in a list.
  std::uint64_t NewRedis(int db, std::uint64_t projectId) {
    return Insert(
        "INSERT INTO t_redis (host, password, db, project_id, project, env_id, env, create_time) "
        "VALUES (?, '', ?, ?, 'p', 1, 'prod', NOW())",
        {redis_.Plain(), db, projectId});
  }
  // The address is a parameter so that a test can list a machine it never connects to; login and
  // port are those of the test sshd. A projectId of 0 means no project.
  std::uint64_t NewMachine(const std::string& name, const std::string& ip, std::uint64_t projectId) {
    return Insert(
        "INSERT INTO t_machine (name, ip, username, password, port, project_id, create_time) "
        "VALUES (?, ?, ?, ?, ?, ?, NOW())",
        {name, ip, ssh_.user, Sealed(ssh_.password), ssh_.port, projectId});
  }

  // Every account against every probe: who sees the target gets a usable answer, the others the
  // very answer (code, message and data) that a target that does not exist gets.
  void ExpectTable(const std::vector<Probe>& probes, std::uint64_t id, const std::vector<Who>& who) {
    for (const auto& w : who) {
      // Probes run in the order given, all of them for one account before the next account starts.
      // A probe may rely on an earlier one of the same account, as "saved sql" does on "save sql".
      for (const auto& p : probes) {
        const std::string where = std::string(w.name) + " / " + p.what;
        Answer a = p.call(w.token, id);
        if (w.sees) {
          p.usable(a, where);
        } else {
          // Asked with the same token, so the id is the one thing that differs between the two
          // calls. Comparing whole bodies catches a hint in the message or data that a check of
          // the code alone would miss.
          Answer missing = p.call(w.token, kMissing);
          EXPECT_EQ(a.body, missing.body) << where << " answers as for a missing target";
        }
      }
    }
  }

  // Returns the `key` field of each listed row, in the order of the answer. ASSERT_* needs a void
  // function, so a failed call is reported by EXPECT_EQ and ends in the explicit return of an
  // empty list, before the data is touched.
  Names ListNames(const std::string& path, const std::string& token, const char* key) {
    Answer a = S().Call("GET", path, token);
    EXPECT_EQ(a.Code(), 200) << path << ": " << a.body;
    Names out;
    if (a.Code() != 200) return out;
    for (const auto& row : a.Data().at("list").as_array())
      out.emplace_back(boost::json::value_to<std::string>(row.at(key)));
    // A total taken over all rows would give hidden records away: an outsider would get an empty
    // list with a total of 2. The equality also needs the whole list to fit in one answer, which
    // holds for the one or two rows inserted here.
    EXPECT_EQ(a.Data().at("total").to_number<std::size_t>(), out.size()) << path << ": the count is scoped too";
    return out;
  }

  // The expected view of a target in project_. It copies the tokens, so it must be called after
  // SetUp has signed the accounts in.
  std::vector<Who> Table() const {
    return {{"member", member_, true}, {"outsider", outsider_, false}, {"project:all", holder_, true}};
  }

  machine_test::SshEnv ssh_;
  redis_test::Servers redis_;
  std::uint64_t memberId_ = 0, outsiderId_ = 0, holderId_ = 0;
  std::string member_, outsider_, holder_;
  std::uint64_t project_ = 0, other_ = 0;
};

TEST_F(ProjectScope, ProjectsEnvironmentsAndMembersAreTheMembers) {
  const std::string p = std::to_string(project_);
  EXPECT_EQ(ListNames("/api/projects", member_, "name"), Names{"scoped"});
  EXPECT_EQ(ListNames("/api/projects", outsider_, "name"), Names{});
  // The comparison includes the order, and the project inserted last comes first. The extra
  // parentheses keep the preprocessor from splitting the macro argument at the comma inside the
  // braces.
  EXPECT_EQ(ListNames("/api/projects", holder_, "name"), (Names{"other", "scoped"}));
  EXPECT_EQ(ListNames("/api/projects?name=scoped", outsider_, "name"), Names{}) << "a filter does not widen it";

  for (const auto& w : Table()) {
    Answer envs = S().Call("GET", "/api/projects/" + p + "/envs", w.token);
    Answer members = S().Call("GET", "/api/projects/" + p + "/members", w.token);
    ASSERT_EQ(envs.Code(), 200) << envs.body;
    // An account outside the project gets success with an empty list, not an error, just as for a
    // project that does not exist.
    EXPECT_EQ(envs.Data().as_array().size(), w.sees ? 1u : 0u) << w.name;
    EXPECT_EQ(members.Data().at("total").to_number<int>(), w.sees ? 1 : 0) << w.name << members.body;
    if (!w.sees) {
      const std::string missing = std::to_string(kMissing);
      EXPECT_EQ(envs.body, S().Call("GET", "/api/projects/" + missing + "/envs", w.token).body);
      EXPECT_EQ(members.body, S().Call("GET", "/api/projects/" + missing + "/members", w.token).body);
    }
  }

  // Writes naming a project out of the scope are refused alike whether it exists or not; else an
  // outsider holding project:member:add could make itself a member and see everything.
  auto join = [&](std::uint64_t projectId) {
    // The account to add is the outsider itself in each use: first as its own refused attempt,
    // later in the member's request that succeeds.
    return boost::json::serialize(boost::json::object{{"projectId", projectId}, {"accountId", outsiderId_}});
  };
  auto env = [](std::uint64_t projectId) {
    return boost::json::serialize(boost::json::object{{"name", "x"}, {"projectId", projectId}});
  };
  auto edit = [](std::uint64_t projectId) {
    return boost::json::serialize(boost::json::object{{"id", projectId}, {"remark", "taken"}});
  };
  // A write route with a function for its body, so that the same request can be built for the real
  // project and for kMissing.
  struct Write {
    std::string path;
    std::function<std::string(std::uint64_t projectId)> body;
  };
  // The first two paths carry 0 as the project id while the body names the project, so these cases
  // show that the scope check goes by the body.
  for (const Write& w : std::vector<Write>{{"/api/projects/0/members", join},
                                           {"/api/projects/0/envs", env},
                                           {"/api/projects", edit}}) {
    Answer a = S().Call("POST", w.path, outsider_, w.body(project_));
    EXPECT_EQ(a.Code(), 400) << w.path << a.body;
    EXPECT_EQ(a.Msg(), "项目不存在") << w.path;
    // Same route and account with a project that does not exist: the whole body must match, not
    // just the message.
    EXPECT_EQ(S().Call("POST", w.path, outsider_, w.body(kMissing)).body, a.body) << w.path;
  }
  // Here the project comes from the path. The outsider tries to remove the member's row, which the
  // count below would show as 0.
  Answer del = S().Call("DELETE", "/api/projects/" + p + "/members/" + std::to_string(memberId_), outsider_);
  EXPECT_EQ(del.Msg(), "项目不存在");
  // An error answer alone does not prove that the write was stopped, so the tables are read
  // directly: one member, one environment and the old remark instead of 'taken'.
  EXPECT_EQ(S().Sql("SELECT count(*) FROM t_project_member").rows[0][0], "1") << "nothing was written";
  EXPECT_EQ(S().Sql("SELECT count(*) FROM t_project_env").rows[0][0], "1");
  EXPECT_EQ(S().Sql("SELECT remark FROM t_project WHERE id = ?", {project_}).rows[0][0], "p");

  // A member may add another account; the next request of that account sees the project.
  Answer added = S().Call("POST", "/api/projects/0/members", member_, join(project_));
  ASSERT_EQ(added.Code(), 200) << added.body;
  // The outsider's token is the one that got an empty list above, so a new membership takes effect
  // without a new sign-in.
  EXPECT_EQ(ListNames("/api/projects", outsider_, "name"), Names{"scoped"});
  // The sign-in's project list is the memberships, as before.
  Answer mine = S().Call("GET", "/api/accounts/projects", outsider_);
  ASSERT_EQ(mine.Data().as_array().size(), 1u) << mine.body;
}

TEST_F(ProjectScope, DatabasesOfAProjectAnswerOnlyItsMembers) {
  const std::uint64_t db = NewDb("db-scoped", project_);
  NewDb("db-other", other_, "never_connected");  // one record per database
  EXPECT_EQ(ListNames("/api/dbs", member_, "name"), Names{"db-scoped"});
  EXPECT_EQ(ListNames("/api/dbs", outsider_, "name"), Names{});
  EXPECT_EQ(ListNames("/api/dbs", holder_, "name"), (Names{"db-other", "db-scoped"}));
  EXPECT_EQ(ListNames("/api/dbs?projectId=" + std::to_string(project_), outsider_, "name"), Names{})
      << "asking for the project by name does not widen the scope";

  // Builds the call of a probe from the end of its path. The tail is captured by value because the
  // returned function outlives this parameter; a reference would dangle.
  auto get = [](const std::string& tail) {
    return [tail](const std::string& token, std::uint64_t id) {
      return S().Call("GET", "/api/dbs/" + std::to_string(id) + tail, token);
    };
  };
  // The order matters at the end: "save sql" stores the text that "saved sql" then reads back for
  // the same account.
  const std::vector<Probe> probes = {
      {"exec-sql", get("/exec-sql?sql=SELECT%2042%20AS%20answer"),
       [](const Answer& a, const std::string& where) {
         // Must be fatal: a refused answer has no rows, and the next line would reach into data
         // that is not there.
         ASSERT_EQ(a.Code(), 200) << where << a.body;
         // The number from the query arrives as a string, so it is compared with "42" and not with
         // 42.
         EXPECT_EQ(a.Data().at("res").as_array().at(0).at("answer").as_string(), "42") << where;
       }},
      {"exec-sql write", get("/exec-sql?sql=DO%201"), Succeeds},
      {"t-metadata", get("/t-metadata"),
       [](const Answer& a, const std::string& where) {
         ASSERT_EQ(a.Code(), 200) << where << a.body;
         EXPECT_NE(a.body.find("t_db"), std::string::npos) << where;
       }},
      {"c-metadata", get("/c-metadata?tableName=t_db"), Succeeds},
      {"hint-tables", get("/hint-tables"),
       [](const Answer& a, const std::string& where) {
         ASSERT_EQ(a.Code(), 200) << where << a.body;
         EXPECT_TRUE(a.Data().as_object().contains("t_machine")) << where;
       }},
      {"save sql",
       [](const std::string& token, std::uint64_t id) {
         return S().Call("POST", "/api/dbs/" + std::to_string(id) + "/sql", token, R"({"sql":"select 1","type":1})");
       },
       Succeeds},
      {"saved sql", get("/sql"),
       [](const Answer& a, const std::string& where) {
         ASSERT_EQ(a.Code(), 200) << where << a.body;
         EXPECT_EQ(a.Data().at("sql").as_string(), "select 1") << where;
       }},
  };
  ExpectTable(probes, db, Table());
  // The outsider also ran the "save sql" probe, so this shows that its refused save left no row
  // behind.
  EXPECT_EQ(S().Sql("SELECT count(*) FROM t_db_sql WHERE creator_id = ?", {outsiderId_}).rows[0][0], "0");
}

TEST_F(ProjectScope, RedisServersOfAProjectAnswerOnlyItsMembers) {
  const std::uint64_t redis = NewRedis(0, project_);
  NewRedis(1, other_);
  // ListNames reads string fields and db is a number, so this does the same work with a
  // conversion: record db 0 becomes the name "0". It checks the total against the rows as well.
  auto hosts = [&](const std::string& token) {
    Names dbs;
    Answer a = S().Call("GET", "/api/redis", token);
    EXPECT_EQ(a.Code(), 200) << a.body;
    for (const auto& r : a.Data().at("list").as_array()) dbs.push_back(std::to_string(r.at("db").to_number<int>()));
    EXPECT_EQ(a.Data().at("total").to_number<std::size_t>(), dbs.size());
    return dbs;
  };
  EXPECT_EQ(hosts(member_), Names{"0"});
  EXPECT_EQ(hosts(outsider_), Names{});
  // Last inserted first: db 1 was added after db 0.
  EXPECT_EQ(hosts(holder_), (Names{"1", "0"}));

  // The process id keeps runs that share a Redis server from touching each other's key.
  const std::string key = "quillon-scope-" + std::to_string(::getpid());
  // The value has to exist before the probes run. Otherwise an outsider's empty answer could come
  // from a missing key instead of from the scope.
  ASSERT_EQ(S().Call("POST", "/api/redis/" + std::to_string(redis) + "/string-value", holder_,
                     boost::json::serialize(boost::json::object{{"key", key}, {"value", "kept"}, {"timed", 600}}))
                .Code(),
            200);
  auto get = [](const std::string& tail) {
    return [tail](const std::string& token, std::uint64_t id) {
      return S().Call("GET", "/api/redis/" + std::to_string(id) + tail, token);
    };
  };
  // The scan check captures the key by reference, which is fine because ExpectTable runs the
  // probes while this test's locals are alive.
  const std::vector<Probe> probes = {
      {"scan", get("/scan/0/1000?match=" + key),
       [&](const Answer& a, const std::string& where) {
         ASSERT_EQ(a.Code(), 200) << where << a.body;
         EXPECT_NE(a.body.find(key), std::string::npos) << where;
       }},
      {"info", get("/info"),
       [](const Answer& a, const std::string& where) {
         ASSERT_EQ(a.Code(), 200) << where << a.body;
         EXPECT_FALSE(a.Data().as_object().empty()) << where;
       }},
      {"string value", get("/string-value?key=" + key),
       [](const Answer& a, const std::string& where) {
         ASSERT_EQ(a.Code(), 200) << where << a.body;
         EXPECT_EQ(a.Data().as_string(), "kept") << where;
       }},
  };
  ExpectTable(probes, redis, Table());
  // An outsider's write is refused as for a missing record and writes nothing.
  Answer set = S().Call("POST", "/api/redis/" + std::to_string(redis) + "/string-value", outsider_,
                        boost::json::serialize(boost::json::object{{"key", key}, {"value", "taken"}}));
  // The message is compared as text here, because the value check below would also pass if the
  // write had failed for some other reason.
  EXPECT_EQ(set.Msg(), "redis信息不存在");
  EXPECT_EQ(S().Call("GET", "/api/redis/" + std::to_string(redis) + "/string-value?key=" + key, member_)
                .Data()
                .as_string(),
            "kept");
  // The key lives on the Redis server and not in a table that SetUp empties, so the test removes
  // it itself.
  EXPECT_EQ(S().Call("DELETE", "/api/redis/" + std::to_string(redis) + "/key?key=" + key, member_).Code(), 200);
}

TEST_F(ProjectScope, MachinesWithAProjectAnswerOnlyItsMembersAndOthersEveryone) {
  const std::uint64_t machine = NewMachine("box", ssh_.host, project_);
  NewMachine("far", "192.0.2.1", other_);  // never reached: only listed
  Insert("INSERT INTO t_machine_file (name, machine_id, type, path, create_time) VALUES ('tmp', ?, 1, '/tmp', NOW())",
         {machine});
  // The id of this entry goes into the read-dir path. Its root is '/', so the listing must contain
  // the directory "tmp".
  const std::uint64_t file = Insert(
      "INSERT INTO t_machine_file (name, machine_id, type, path, create_time) VALUES ('root', ?, 1, '/', NOW())",
      {machine});
  Insert("INSERT INTO t_machine_script (name, machine_id, type, description, params, script, create_time) "
         "VALUES ('uptime', ?, 1, 'd', '', 'uptime', NOW())",
         {machine});

  auto get = [](const std::string& tail) {
    return [tail](const std::string& token, std::uint64_t id) {
      return S().Call("GET", "/api/machines/" + std::to_string(id) + tail, token);
    };
  };
  // Makes a check for a list's total: 2 for the two file entries above, 1 for the single script.
  auto total = [](int n) {
    return [n](const Answer& a, const std::string& where) {
      ASSERT_EQ(a.Code(), 200) << where << a.body;
      EXPECT_EQ(a.Data().at("total").to_number<int>(), n) << where;
    };
  };
  // Fits the terminal into the Probe form by packing the WebSocket session into an Answer. The
  // body is "opened" if the shell replied, otherwise the text on the screen, so ExpectTable can
  // compare a refused terminal with one for a missing machine.
  auto terminal = [](const std::string& token, std::uint64_t id) {
    term_test::WsClient ws(S().Port(), "/api/machines/" + std::to_string(id) + "/terminal?token=" + token);
    Answer a;
    a.status = ws.status;
    // The shell has to work out 6*7. The typed line echoed by the terminal contains "$((6*7))", so
    // "SCOPED-42" can appear only when the command has really run.
    ws.Cmd("echo SCOPED-$((6*7))\n");
    a.body = ws.WaitFor("SCOPED-42") ? "opened" : ws.screen;
    return a;
  };
  // "read-dir" keeps the real file id even when it is called with kMissing, so again the machine
  // id is all that differs.
  const std::vector<Probe> probes = {
      {"files", get("/files"), total(2)},
      {"read-dir", get("/files/" + std::to_string(file) + "/read-dir?path=/"),
       [](const Answer& a, const std::string& where) {
         ASSERT_EQ(a.Code(), 200) << where << a.body;
         EXPECT_NE(a.body.find("\"tmp\""), std::string::npos) << where;
       }},
      {"status", get("/top"), Succeeds},
      {"scripts", get("/scripts"), total(1)},
      {"terminal", terminal, [](const Answer& a, const std::string& where) { EXPECT_EQ(a.body, "opened") << where; }},
  };
  EXPECT_EQ(ListNames("/api/machines", member_, "name"), Names{"box"});
  EXPECT_EQ(ListNames("/api/machines", outsider_, "name"), Names{});
  EXPECT_EQ(ListNames("/api/machines", holder_, "name"), (Names{"far", "box"}));
  ExpectTable(probes, machine, Table());
  Answer refused = terminal(outsider_, machine);
  // Finding the text at position 0 means the screen starts with it. ExpectTable shows just that
  // the two refusals are equal; this pins what they say.
  EXPECT_EQ(refused.body.rfind("获取客户端错误: 机器不存在", 0), 0u) << refused.body;

  // Without a project the machine is everyone's, as machines were before projects.
  S().Sql("UPDATE t_machine SET project_id = 0 WHERE id = ?", {machine});
  // "far" still belongs to the other project, so the outsider now sees "box" and nothing more.
  EXPECT_EQ(ListNames("/api/machines", outsider_, "name"), Names{"box"});
  // With all three accounts marked as seeing, no answer is compared with a missing target: each
  // probe must work for each account, the outsider included.
  ExpectTable(probes, machine,
              {{"member", member_, true}, {"outsider", outsider_, true}, {"project:all", holder_, true}});
}

// Saved SQL is the signed-in account's own: each reads back its own text, never another's.
TEST_F(ProjectScope, SavedSqlIsTheCallersOwn) {
  const std::string db = std::to_string(NewDb("db-scoped", project_));
  ASSERT_EQ(S().Call("POST", "/api/dbs/" + db + "/sql", member_, R"({"sql":"select 'mia'","type":1})").Code(), 200);
  // The holder may use the database but has saved nothing yet, so the answer is null rather than
  // the member's text.
  EXPECT_TRUE(S().Call("GET", "/api/dbs/" + db + "/sql", holder_).Data().is_null()) << "not the member's";
  ASSERT_EQ(S().Call("POST", "/api/dbs/" + db + "/sql", holder_, R"({"sql":"select 'ada'","type":1})").Code(), 200);
  // The member's second save comes after the holder's, so the checks below show both that it
  // replaced the member's text and that it left the holder's alone.
  ASSERT_EQ(S().Call("POST", "/api/dbs/" + db + "/sql", member_, R"({"sql":"select 'mia 2'","type":1})").Code(), 200);
  EXPECT_EQ(S().Call("GET", "/api/dbs/" + db + "/sql", member_).Data().at("sql").as_string(), "select 'mia 2'");
  EXPECT_EQ(S().Call("GET", "/api/dbs/" + db + "/sql", holder_).Data().at("sql").as_string(), "select 'ada'");
  auto rows = S().Sql("SELECT creator_id, `sql` FROM t_db_sql ORDER BY creator_id");
  // Fatal because rows[1] is read below. Three saves by two accounts must leave two rows; ordered
  // by creator_id, the member comes first since its account was added first.
  ASSERT_EQ(rows.rows.size(), 2u) << "one row per account, updated in place";
  EXPECT_EQ(rows.rows[0][0], std::to_string(memberId_));
  EXPECT_EQ(rows.rows[1][0], std::to_string(holderId_));
}

// Saves and deletes stay inside the scope: a record of another project is missing to an outsider,
// a record goes only into a project of the scope, and a machine does not leave its project.
TEST_F(ProjectScope, WritesStayInsideTheScope) {
  const std::uint64_t db = NewDb("db-scoped", project_);
  const std::uint64_t redis = NewRedis(0, project_);
  const std::uint64_t machine = NewMachine("box", ssh_.host, project_);
  const auto& o = S().AdminOptions();
  // Builds the body of a save. An id of 0 leaves the field out, which makes the request a new
  // record; any other id makes it an edit.
  auto dbForm = [&](std::uint64_t id, std::uint64_t projectId) {
    boost::json::object f{{"name", "db"},          {"type", "mysql"},  {"host", o.host},       {"port", o.port},
                          {"username", o.user},    {"password", o.password}, {"database", S().SchemaName()},
                          {"projectId", projectId}, {"envId", 1}};
    if (id) f["id"] = id;
    return boost::json::serialize(f);
  };
  auto redisForm = [&](std::uint64_t id, std::uint64_t projectId) {
    // The form asks for db 3 while the stored record has db 0, so an edit that slipped through
    // would fail the count on db = 0 at the end.
    boost::json::object f{{"host", redis_.Plain()}, {"db", 3}, {"projectId", projectId}, {"envId", 1}};
    if (id) f["id"] = id;
    return boost::json::serialize(f);
  };
  // Same rule for the id as above; a projectId of 0 asks for a machine without a project.
  auto machineForm = [&](std::uint64_t id, std::uint64_t projectId) {
    boost::json::object f{{"name", "box"}, {"ip", ssh_.host}, {"port", ssh_.port}, {"username", ssh_.user},
                          {"password", ssh_.password}, {"projectId", projectId}};
    if (id) f["id"] = id;
    return boost::json::serialize(f);
  };
  struct Case {
    std::string what, token, path, body, msg;
  };
  // Messages also fix the order of the checks. When the outsider edits a foreign db, both the
  // record and project_ are out of its scope, and the answer names the record, so the record is
  // checked first. When the member moves its own db to other_, the record passes and the project
  // is refused. Foreign and missing records share one message in each pair.
  const std::vector<Case> cases = {
      {"db into a foreign project", outsider_, "/api/dbs", dbForm(0, project_), "项目不存在"},
      {"db into a missing project", outsider_, "/api/dbs", dbForm(0, kMissing), "项目不存在"},
      {"edit of a foreign db", outsider_, "/api/dbs", dbForm(db, project_), "数据库信息不存在"},
      {"edit of a missing db", outsider_, "/api/dbs", dbForm(kMissing, project_), "数据库信息不存在"},
      {"db moved to a foreign project", member_, "/api/dbs", dbForm(db, other_), "项目不存在"},
      {"redis into a foreign project", outsider_, "/api/redis", redisForm(0, project_), "项目不存在"},
      {"edit of a foreign redis", outsider_, "/api/redis", redisForm(redis, project_), "redis信息不存在"},
      {"edit of a missing redis", outsider_, "/api/redis", redisForm(kMissing, project_), "redis信息不存在"},
      {"redis moved to a foreign project", member_, "/api/redis", redisForm(redis, other_), "项目不存在"},
      {"machine into a foreign project", outsider_, "/api/machines", machineForm(0, project_), "项目不存在"},
      {"edit of a foreign machine", outsider_, "/api/machines", machineForm(machine, 0), "该机器不存在"},
      {"edit of a missing machine", outsider_, "/api/machines", machineForm(kMissing, 0), "该机器不存在"},
      {"machine moved to a foreign project", member_, "/api/machines", machineForm(machine, other_), "项目不存在"},
      {"machine taken out of its project", member_, "/api/machines", machineForm(machine, 0), "无权将机器移出项目"},
      {"script on a foreign machine", outsider_, "/api/machines/0/scripts",
       boost::json::serialize(boost::json::object{{"Name", "s"}, {"MachineId", machine}, {"Type", 1},
                                                  {"Description", "d"}, {"Script", "id"}}),
       "该机器不存在"},
      {"entry on a foreign machine", outsider_, "/api/machines/" + std::to_string(machine) + "/files",
       boost::json::serialize(boost::json::object{{"Name", "f"}, {"MachineId", machine}, {"Type", 1}, {"Path", "/"}}),
       "该机器不存在"},
  };
  for (const auto& c : cases) {
    Answer a = S().Call("POST", c.path, c.token, c.body);
    EXPECT_EQ(a.Code(), 400) << c.what << ": " << a.body;
    EXPECT_EQ(a.Msg(), c.msg) << c.what;
  }
  // Deleting a foreign record answers as deleting a missing one: success, and nothing changes.
  for (const std::string& path : {"/api/dbs/" + std::to_string(db), "/api/redis/" + std::to_string(redis),
                                  "/api/machines/delete/" + std::to_string(machine)}) {
    Answer a = S().Call("DELETE", path, outsider_);
    EXPECT_EQ(a.Code(), 200) << path << a.body;
  }
  // Counts in project_ cover both the refused moves and the deletes: a record that was moved,
  // taken out or deleted would give 0, and one wrongly added would give 2.
  EXPECT_EQ(S().Sql("SELECT count(*) FROM t_db WHERE project_id = ?", {project_}).rows[0][0], "1");
  EXPECT_EQ(S().Sql("SELECT count(*) FROM t_redis WHERE project_id = ? AND db = 0", {project_}).rows[0][0], "1");
  EXPECT_EQ(S().Sql("SELECT count(*) FROM t_machine WHERE project_id = ?", {project_}).rows[0][0], "1");
  // This test inserts no scripts or file entries itself, so a row here could only come from the
  // last two refused cases.
  EXPECT_EQ(S().Sql("SELECT count(*) FROM t_machine_script").rows[0][0], "0");
  EXPECT_EQ(S().Sql("SELECT count(*) FROM t_machine_file").rows[0][0], "0");
}

// Migration 0003 on a console database from before machines had a project, run twice: the
// column and its index as db/schema.sql has them, the machines kept without a project.
TEST(MachineProjectMigration, AppliedTwiceToTheOldSchema) {
  // A plain TEST without the console fixture: it needs the database server alone, so it checks
  // that setting itself.
  auto opts = quillon_test::MysqlOptionsFromEnv();
  if (!opts) GTEST_SKIP() << "MariaDB not configured (run: eval \"$(scripts/services.sh env)\")";
  // Two schemas side by side: one stays as db/schema.sql makes it and serves as the reference, the
  // other is taken back and then migrated.
  quillon_test::Schema fresh(*opts, "quillon_t_mig3_new"), old(*opts, "quillon_t_mig3_old");
  auto pool = [&](const quillon_test::Schema& s) {
    // A copy, so that each pool gets its own database name and the shared options stay as they
    // are.
    auto o = *opts;
    o.database = s.Name();
    return base::mysql::Pool::Open(o);
  };
  auto freshPool = pool(fresh), oldPool = pool(old);
  quillon_test::RunSqlFile(*freshPool, "db/schema.sql");
  quillon_test::RunSqlFile(*oldPool, "db/schema.sql");
  // t_machine as it was before.
  oldPool->Exec("ALTER TABLE t_machine DROP KEY idx_project_id, DROP COLUMN project_id");
  // Inserted before the migration, without a project, to see what an existing row gets.
  oldPool->Exec("INSERT INTO t_machine (name, ip, username, password, port) VALUES ('old', 'h', 'u', 'p', 22)");

  // Describes t_machine as text, one line per column and one per index part, so that two schemas
  // can be compared as strings. The column position is included, so a column added in the wrong
  // place counts as a difference.
  auto shape = [&](const quillon_test::Schema& s) {
    std::string out;
    for (const char* sql :
         {"SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, IFNULL(COLUMN_DEFAULT, '-'), ORDINAL_POSITION "
          "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = 't_machine' ORDER BY COLUMN_NAME",
          "SELECT INDEX_NAME, SEQ_IN_INDEX, COLUMN_NAME, NON_UNIQUE FROM information_schema.STATISTICS "
          "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = 't_machine' ORDER BY INDEX_NAME, SEQ_IN_INDEX"}) {
      // One pool serves both schemas, because information_schema covers the whole server and the
      // schema is chosen by the parameter.
      for (const auto& row : freshPool->Exec(sql, {s.Name()}).rows) {
        for (const auto& v : row) out += v.value_or("NULL") + "|";
        out += "\n";
      }
    }
    return out;
  };
  // Guards the test itself: if the two shapes were equal already, the comparison after the
  // migration would prove nothing.
  ASSERT_NE(shape(old), shape(fresh));
  // The second round runs the file on a schema that already has the column and must leave the
  // shape unchanged.
  for (int round = 1; round <= 2; ++round) {
    quillon_test::RunSqlFile(*oldPool, "db/migrations/0003_machine_project.sql");
    EXPECT_EQ(shape(old), shape(fresh)) << "round " << round;
  }
  auto row = oldPool->Exec("SELECT name, project_id FROM t_machine");
  // Checks after both rounds that the old machine is still there, once, before its project is
  // read.
  ASSERT_EQ(row.rows.size(), 1u);
  EXPECT_EQ(row.rows[0][1], "0") << "an existing machine has no project";
}

}  // namespace
