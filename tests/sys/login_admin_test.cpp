// `quillon --create-admin NAME` run as the real binary against the console schema, then the printed
// password used to sign in through HTTP.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "starter/process.hpp"
#include "support/config_file.hpp"
#include "support/console_fixture.hpp"
#include "support/mysql_env.hpp"

namespace {

using login_test::ConsoleTest;

// Gives the ConsoleTest template the prefix for this suite's schema name.
struct AdminTag {
  static constexpr const char* kSchemaPrefix = "quillon_t_login_admin";
};
using CreateAdmin = ConsoleTest<AdminTag>;

// The outcome of one run. The code stays -1 if the process did not exit by itself, and the
// username and password stay empty unless standard output has exactly the expected form.
struct Printed {
  int code = -1;
  std::string username, password, out, err, log;
};

// A configuration for the binary on the test process's schema, logging to quillon.log in `dir`.
std::string ConfigYml(const login_test::ConsoleServer& s, const std::string& dir, int port = 0,
                      const quillon_test::ConfigSettings& extra = {}) {
  // The connection options are pointed at the fixture's schema, so the separate process writes the
  // same tables that the in-process server reads when the tests sign in.
  auto o = s.AdminOptions();
  o.database = s.SchemaName();
  return quillon_test::ConfigText(quillon_test::Join(
      {{"server.port=" + std::to_string(port), "jwt.key=create-admin-test-key-0123456789abcdef", "jwt.expire-time=60"},
       quillon_test::MysqlSettings(o),
       {"mysql.config=charset=utf8mb4&loc=Local", "log.level=debug", "log.file.path=" + dir,
        "log.file.name=quillon.log"},
       extra}));
}

// Each run has its own directory, so the log it returns holds that run alone. The log's text is
// copied into the result because the directory object ends with this function.
Printed RunCreateAdmin(const login_test::ConsoleServer& s, const std::string& name) {
  starter_test::TempDir dir;
  dir.Write("config.yml", ConfigYml(s, dir.path()));
  auto r = starter_test::RunBinary(dir.path(), {"-e", "config.yml", "--create-admin", name});
  Printed p;
  p.code = r.exited ? r.code : -1;
  p.out = r.out;
  p.err = r.err;
  p.log = starter_test::ReadFile(dir.path() + "/quillon.log");
  std::smatch m;
  // regex_match needs the whole of standard output to fit these two lines, so any extra text
  // leaves both fields empty and the callers' checks fail.
  static const std::regex form("admin account: (.+)\npassword: ([A-Za-z0-9]+)\n");
  if (std::regex_match(p.out, m, form)) {
    p.username = m[1];
    p.password = m[2];
  }
  return p;
}

// Reads the first cell of the first row as a number, so it serves for a status as well as for a
// count. No row or a NULL throws and fails the test.
std::int64_t Count(login_test::ConsoleServer& s, const std::string& sql, const std::vector<base::mysql::Arg>& args = {}) {
  return std::stoll(s.Sql(sql, args).rows.at(0).at(0).value());
}

TEST_F(CreateAdmin, MakesAnEnabledAdministratorWhosePrintedPasswordSignsIn) {
  Printed p = RunCreateAdmin(S(), "rootadmin");
  ASSERT_EQ(p.code, 0) << p.out << p.err << p.log;
  EXPECT_EQ(p.username, "rootadmin") << p.out;
  // This has to stop the test: an empty password would be found in any text, and the two searches
  // below would then blame the log and standard error.
  ASSERT_GE(p.password.size(), 16u) << p.out;
  EXPECT_EQ(p.log.find(p.password), std::string::npos) << "the password is only printed";
  EXPECT_EQ(p.err.find(p.password), std::string::npos);

  auto row = S().Sql("SELECT status, password FROM t_sys_account WHERE username = 'rootadmin'");
  ASSERT_EQ(row.rows.size(), 1u);
  EXPECT_EQ(row.rows[0][0], "1");
  // rfind with position 0 tests only the start of the string: the stored value must begin with the
  // hash scheme's name, not be the printed password.
  EXPECT_EQ(row.rows[0][1].value_or("").rfind("pbkdf2-sha256$", 0), 0u);

  login_test::Answer a = S().Login("rootadmin", p.password);
  ASSERT_EQ(a.Code(), 200) << a.body;
  std::set<std::string> codes;
  for (const auto& c : a.Data().at("permissions").as_array()) codes.insert(std::string(c.as_string()));
  // A sample of codes from the account, role and machine areas shows that the new account really
  // received the administrator's permissions.
  EXPECT_TRUE(codes.count("account:add") && codes.count("role:saveResources") && codes.count("machine:script:run"));

  // The printed password is a first one: nothing but replacing it until it is replaced.
  EXPECT_EQ(a.Data().at("mustChangePassword"), boost::json::value(true)) << a.body;
  const std::string token(a.Data().at("token").as_string());
  EXPECT_EQ(S().Call("GET", "/api/sys/accounts", token).Msg(), "请先修改初始密码");
  const std::string body =
      boost::json::serialize(boost::json::object{{"oldPassword", p.password}, {"newPassword", "chosen-by-root-1"}});
  ASSERT_EQ(S().Call("POST", "/api/sys/accounts/change-password", token, body).Code(), 200);
  // The token from before the change is used again: replacing the password lifts the restriction
  // without a new sign-in.
  EXPECT_EQ(S().Call("GET", "/api/sys/accounts", token).Code(), 200);
  EXPECT_EQ(S().Login("rootadmin", "chosen-by-root-1").Data().at("mustChangePassword"), boost::json::value(false));
  // Reset again, it must be replaced again.
  Printed reset = RunCreateAdmin(S(), "rootadmin");
  // By now the account has a password its owner chose, so this run shows that a reset brings the
  // obligation back to an account that had already met it.
  ASSERT_EQ(reset.code, 0) << reset.err << reset.log;
  EXPECT_EQ(S().Login("rootadmin", reset.password).Data().at("mustChangePassword"), boost::json::value(true));
}

// Two runs over one existing account show that the command can be repeated: the row and its role
// link are reused, and only the newest password works.
TEST_F(CreateAdmin, ResetsAnExistingAccountWithoutDuplicates) {
  const auto id = S().AddAccount("rootadmin", base::utils::HashPassword("forgotten-pass"), 0);
  Printed first = RunCreateAdmin(S(), "rootadmin");
  ASSERT_EQ(first.code, 0) << first.err << first.log;
  Printed second = RunCreateAdmin(S(), "rootadmin");
  ASSERT_EQ(second.code, 0) << second.err << second.log;
  EXPECT_NE(first.password, second.password);

  EXPECT_EQ(Count(S(), "SELECT count(*) FROM t_sys_account WHERE username = 'rootadmin'"), 1);
  // The id was taken before either run. With a single row under that name, finding it enabled here
  // means that the old row was updated and not replaced.
  EXPECT_EQ(Count(S(), "SELECT status FROM t_sys_account WHERE id = ?", {id}), 1) << "enabled again";
  EXPECT_EQ(Count(S(), "SELECT count(*) FROM t_sys_account_role WHERE account_id = ?", {id}), 1);

  // Both earlier passwords must fail, the forgotten one and the one printed by the first run,
  // since each reset overwrites the last.
  EXPECT_EQ(S().Login("rootadmin", "forgotten-pass").Msg(), "用户名或密码错误");
  EXPECT_EQ(S().Login("rootadmin", first.password).Msg(), "用户名或密码错误");
  EXPECT_EQ(S().Login("rootadmin", second.password).Code(), 200);
}

TEST_F(CreateAdmin, CreatesTheAdministratorRoleWhenItIsMissing) {
  // The role's resource links go first, because the join finds them through the role's code; with
  // the role already deleted it would match nothing and leave them behind.
  S().Sql("DELETE rr FROM t_sys_role_resource rr JOIN t_sys_role r ON rr.role_id = r.id WHERE r.code = 'ADMIN'");
  S().Sql("DELETE FROM t_sys_role WHERE code = 'ADMIN'");
  Printed p = RunCreateAdmin(S(), "rootadmin");
  ASSERT_EQ(p.code, 0) << p.err << p.log;

  auto role = S().Sql("SELECT id, status FROM t_sys_role WHERE code = 'ADMIN'");
  ASSERT_EQ(role.rows.size(), 1u);
  EXPECT_EQ(role.rows[0][1], "1");
  // The recreated role must hold one link for each row of the resource table, so the expected
  // number follows the seed instead of being written here.
  EXPECT_EQ(Count(S(), "SELECT count(*) FROM t_sys_role_resource WHERE role_id = ?", {*role.rows[0][0]}),
            Count(S(), "SELECT count(*) FROM t_sys_resource"));
  EXPECT_EQ(S().Login("rootadmin", p.password).Code(), 200);
}

TEST_F(CreateAdmin, RefusesABadName) {
  // The names are one of 3 characters, one of 19, and one of 8 that has a blank at each end.
  for (const char* name : {"abc", "a-name-of-seventeen", " padded "}) {
    Printed p = RunCreateAdmin(S(), name);
    EXPECT_EQ(p.code, 1) << name;
    EXPECT_EQ(p.out, "") << name;
  }
  // Counts the whole table and not one name, so an account stored under a trimmed or shortened
  // form would be noticed too.
  EXPECT_EQ(Count(S(), "SELECT count(*) FROM t_sys_account"), 0);
}

// A failure after connecting (a schema it cannot work with, a transaction the server refused) is on
// the terminal too, not only in the log file.
TEST_F(CreateAdmin, AFailurePrintsItsReasonOnStandardError) {
  // The cases fail at different points. The second one's account table already has a password
  // column of VARCHAR(255), so the run gets past the first one's complaint and stops at the
  // missing role table.
  struct Case {
    const char* name;
    const char* setup;   // run in an empty schema
    const char* reason;  // on stderr and in the log
  } cases[] = {
      {"no tables", "", "widen it to VARCHAR(255)"},
      {"no role table",
       "CREATE TABLE t_sys_account (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, create_time DATETIME,"
       " creator_id BIGINT, creator VARCHAR(64), update_time DATETIME, modifier_id BIGINT, modifier VARCHAR(64),"
       " username VARCHAR(64), password VARCHAR(255), status INT, must_change_password INT)",
       "t_sys_role' doesn't exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's own schema has all its tables, so each case gets a separate one that holds
    // only what its setup creates.
    quillon_test::Schema empty(S().AdminOptions(), "quillon_t_admin_bad");
    auto o = S().AdminOptions();
    o.database = empty.Name();
    if (*c.setup) base::mysql::Pool::Open(o)->Exec(c.setup);
    starter_test::TempDir dir;
    dir.Write("config.yml",
              quillon_test::ConfigText(quillon_test::Join(
                  {{"server.port=0", "jwt.key=create-admin-test-key-0123456789abcdef", "jwt.expire-time=60"},
                   quillon_test::MysqlSettings(o),
                   {"log.file.path=" + dir.path(), "log.file.name=quillon.log"}})));
    auto r = starter_test::RunBinary(dir.path(), {"-e", "config.yml", "--create-admin", "rootadmin"});
    // Exit code 1 counts only if the process ended by itself; a crash must not pass for a reported
    // failure.
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_NE(starter_test::ReadFile(dir.path() + "/quillon.log").find(c.reason), std::string::npos);
  }
}

TEST_F(CreateAdmin, ServedBinaryWithCaptchaOffSignsInWithoutOne) {
  Printed admin = RunCreateAdmin(S(), "rootadmin");
  ASSERT_EQ(admin.code, 0) << admin.err << admin.log;

  starter_test::TempDir dir;
  // The port is chosen beforehand because the test has to know where to connect; with port 0 the
  // system would pick one inside the other process.
  const int port = starter_test::FreePort();
  dir.Write("config.yml", ConfigYml(S(), dir.path(), port, {"captcha.enable=false"}));
  starter_test::Process server(dir.path(), {"-e", "config.yml"});
  // Requests sent before the server listens would be refused, so the test waits for the log line
  // that announces it and shows the server's output if that never comes.
  ASSERT_TRUE(starter_test::WaitForLine(dir.path() + "/quillon.log", "Listening and serving HTTP on", server))
      << server.Stderr() << starter_test::ReadFile(dir.path() + "/quillon.log");

  // The body carries neither captcha nor cid, which is what the switched-off setting must allow.
  const std::string body = boost::json::serialize(boost::json::object{{"username", "rootadmin"}, {"password", admin.password}});
  login_test::Answer a = login_test::Call(static_cast<std::uint16_t>(port), "POST", "/api/sys/accounts/login", {}, body);
  ASSERT_EQ(a.Code(), 200) << a.body;
  EXPECT_TRUE(a.Data().at("permissions").is_array());
  // Only the captcha is off: a wrong password is still refused, and in the next request the
  // missing password is the only field complained of.
  login_test::Answer wrong = login_test::Call(static_cast<std::uint16_t>(port), "POST", "/api/sys/accounts/login", {},
                                              R"({"username":"rootadmin","password":"nope"})");
  EXPECT_EQ(wrong.Msg(), "用户名或密码错误");
  login_test::Answer missing = login_test::Call(static_cast<std::uint16_t>(port), "POST", "/api/sys/accounts/login", {},
                                                R"({"username":"rootadmin"})");
  EXPECT_EQ(missing.Msg(), "Key: 'LoginForm.Password' Error:Field validation for 'Password' failed on the 'required' tag");

  // The server is told to stop and given up to 15 seconds before its log is read, so the searches
  // below see what it wrote up to its end.
  server.Signal(SIGTERM);
  server.Wait(std::chrono::seconds(15));
  const std::string log = starter_test::ReadFile(dir.path() + "/quillon.log");
  EXPECT_NE(log.find("用户登录 ->"), std::string::npos) << log;
  EXPECT_NE(log.find("--> \"rootadmin\""), std::string::npos) << log;
  EXPECT_EQ(log.find(admin.password), std::string::npos) << log;
}

}  // namespace
