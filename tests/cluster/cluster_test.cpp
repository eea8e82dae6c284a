// Two console instances sharing their state through Redis, behind an nginx round robin: captchas,
// sign-ins and sign-outs, permission changes, disabled accounts and machine edits are honoured by
// both; one instance may stop while the other serves everyone; a Redis outage answers a clear
// error and passes by itself.
#include <optional>

#include "cluster/cluster_env.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace cluster_test;
using quillon_test::Call;

// A guarded request naming a permission code (account:del) that changes nothing: deleting an
// account that does not exist succeeds.
constexpr const char* kProbe = "/api/sys/accounts/999999999";
bool Allowed(std::uint16_t port, const std::string& token) { return Call(port, "DELETE", kProbe, token).Code() == 200; }
bool Refused(std::uint16_t port, const std::string& token) { return Call(port, "DELETE", kProbe, token).Code() == 501; }

// A change made through one instance reaches the other through the channel at once; the poll
// only absorbs the message's own delivery, and stays well under the 1 s bound of local copies.
constexpr auto kAtOnce = 300ms;
// Each instance's recheck closes a connection once more for a record that is new or was just
// edited (it cannot tell which version the connection was made from): tests that hold a
// connection of a new record let it pass first. The 3 s recheck, with room for a loaded machine.
constexpr auto kRecheck = 5000ms;

class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = TestSettings();
    if (!s || !std::filesystem::exists("/usr/sbin/nginx")) return;
    cluster_ = new Cluster(*s, 2, "quillon_cluster");
    balancer_ = new Balancer({cluster_->At(0).Port(), cluster_->At(1).Port()});
  }
  static void TearDownTestSuite() {
    delete balancer_;
    delete cluster_;
    balancer_ = nullptr;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (!cluster_)
      GTEST_SKIP() << "MariaDB or Redis not configured (run: eval \"$(scripts/services.sh env)\"), or no /usr/sbin/nginx";
  }

  Cluster& C() { return *cluster_; }
  std::uint16_t A() { return C().At(0).Port(); }
  std::uint16_t B() { return C().At(1).Port(); }
  std::uint16_t Lb() { return balancer_->Port(); }
  std::string AdminToken() { return C().Token(A(), Cluster::kAdmin, C().AdminPassword()); }

  static Cluster* cluster_;
  static Balancer* balancer_;
};
Cluster* ClusterTest::cluster_ = nullptr;
Balancer* ClusterTest::balancer_ = nullptr;

TEST_F(ClusterTest, CaptchaIssuedByOneInstanceIsAnsweredThroughTheOtherOnce) {
  auto captcha = C().Captcha(A());
  // The answer is kept with a time to live, under the run's prefix.
  const auto ttl = C().Redis().Command({"TTL", C().Prefix() + "captcha:" + captcha.first});
  EXPECT_GT(ttl.integer, 500);
  EXPECT_LE(ttl.integer, 600);

  Answer a = C().Login(B(), Cluster::kAdmin, C().AdminPassword(), captcha);
  EXPECT_EQ(a.Code(), 200) << a.body;
  // Used up by that one verification, on every instance.
  for (auto port : {A(), B()}) {
    Answer again = C().Login(port, Cluster::kAdmin, C().AdminPassword(), captcha);
    EXPECT_EQ(again.Msg(), "验证码错误") << again.body;
  }
  // A wrong answer given to the other instance fails and uses the captcha up too.
  auto other = C().Captcha(B());
  Answer wrong = C().Login(A(), Cluster::kAdmin, C().AdminPassword(), {other.first, other.second == "00000" ? "11111" : "00000"});
  EXPECT_EQ(wrong.Msg(), "验证码错误");
  EXPECT_EQ(C().Login(B(), Cluster::kAdmin, C().AdminPassword(), other).Msg(), "验证码错误");

  // Through the balancer, the captcha and the sign-in land on different instances.
  for (int i = 0; i < 4; ++i) {
    Answer lb = C().Login(Lb(), Cluster::kAdmin, C().AdminPassword(), C().Captcha(Lb()));
    EXPECT_EQ(lb.Code(), 200) << lb.body;
  }
}

TEST_F(ClusterTest, SignInOnOneInstanceIsHonouredByBoth) {
  C().AddAdmin("signin_both", "pass-Both-1");
  const std::string token = C().Token(A(), "signin_both", "pass-Both-1");
  EXPECT_TRUE(Allowed(A(), token));
  EXPECT_TRUE(Allowed(B(), token));
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(Allowed(Lb(), token)) << i;
  // Stored once, with the token's lifetime.
  auto keys = C().Redis().Scan(0, C().Prefix() + "codes:*", 1000);
  ASSERT_FALSE(keys.keys.empty());
  const auto pttl = C().Redis().Command({"PTTL", keys.keys.front()});
  EXPECT_GT(pttl.integer, 0);
  EXPECT_LE(pttl.integer, 60 * 60 * 1000);
}

// What a signed-in account could do with the shared Redis in reach: codes it writes there itself
// grant nothing, and the console will not take that Redis as one of its managed ones.
TEST_F(ClusterTest, TheSharedRedisCannotBeTurnedAgainstTheConsole) {
  const auto id = C().Sql("INSERT INTO t_sys_account (username, password, status, create_time, update_time) "
                          "VALUES ('no_roles', ?, 1, NOW(), NOW())",
                          {base::utils::HashPassword("pass-None-1")})
                      .lastInsertId;
  const std::string token = C().Token(A(), "no_roles", "pass-None-1");
  const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count() + 3600 * 1000;
  C().Redis().Set(C().Prefix() + "codes:" + std::to_string(id), std::to_string(until) + "\n11:account:del", 3600);
  EXPECT_TRUE(Refused(A(), token));
  EXPECT_TRUE(Refused(B(), token));

  const auto s = TestSettings();
  const std::string admin = AdminToken();
  for (const std::string& host : {s->redisHost + ":" + std::to_string(s->redisPort),
                                  "localhost:" + std::to_string(s->redisPort)}) {
    boost::json::object body{{"host", host}, {"db", 0}, {"password", s->redisPassword}, {"projectId", 1},
                             {"envId", 1}, {"project", "p"}, {"env", "e"}};
    Answer a = Call(B(), "POST", "/api/redis", admin, boost::json::serialize(body));
    EXPECT_EQ(a.Code(), 400) << a.body;
    EXPECT_EQ(a.Msg(), "该库为集群共享状态所用, 不能添加") << host;
  }
  EXPECT_EQ(C().Sql("SELECT COUNT(*) FROM t_redis").rows[0][0], "0");
}

TEST_F(ClusterTest, RemovedRolesAndDisablingAreSeenByBothAtOnce) {
  const std::string admin = AdminToken();
  const std::uint64_t id = C().AddAdmin("perm_change", "pass-Perm-1");
  std::string token = C().Token(A(), "perm_change", "pass-Perm-1");
  ASSERT_TRUE(Allowed(A(), token));
  ASSERT_TRUE(Allowed(B(), token));  // B holds a local copy of the codes now

  // Roles removed through B: A and B refuse at once.
  boost::json::object body{{"Id", id}, {"RoleIds", ""}};
  Answer saved = Call(B(), "POST", "/api/sys/accounts/roles", admin, boost::json::serialize(body));
  ASSERT_EQ(saved.Code(), 200) << saved.body;
  for (auto port : {A(), B()}) EXPECT_TRUE(Eventually([&] { return Refused(port, token); }, kAtOnce)) << port;

  // The role back and a new sign-in through B: both accept again.
  boost::json::object back{{"Id", id}, {"RoleIds", C().Sql("SELECT id FROM t_sys_role WHERE code = 'ADMIN'").rows[0][0].value()}};
  ASSERT_EQ(Call(A(), "POST", "/api/sys/accounts/roles", admin, boost::json::serialize(back)).Code(), 200);
  token = C().Token(B(), "perm_change", "pass-Perm-1");
  EXPECT_TRUE(Allowed(A(), token));
  EXPECT_TRUE(Allowed(B(), token));

  // Disabled through A: both refuse at once, and a new sign-in is refused.
  Answer disabled = Call(A(), "PUT", "/api/sys/accounts/change-status/" + std::to_string(id) + "/-1", admin);
  ASSERT_EQ(disabled.Code(), 200) << disabled.body;
  for (auto port : {A(), B()}) EXPECT_TRUE(Eventually([&] { return Refused(port, token); }, kAtOnce)) << port;
  EXPECT_EQ(C().Login(B(), "perm_change", "pass-Perm-1", C().Captcha(A())).Msg(), "该账号不可用");

  // Enabled, signed in again, then deleted through B: both refuse at once.
  ASSERT_EQ(Call(B(), "PUT", "/api/sys/accounts/change-status/" + std::to_string(id) + "/1", admin).Code(), 200);
  token = C().Token(A(), "perm_change", "pass-Perm-1");
  ASSERT_TRUE(Allowed(B(), token));
  ASSERT_EQ(Call(B(), "DELETE", "/api/sys/accounts/" + std::to_string(id), admin).Code(), 200);
  for (auto port : {A(), B()}) EXPECT_TRUE(Eventually([&] { return Refused(port, token); }, kAtOnce)) << port;
}

// A sign-out through A ends that token on B at once, on routes with and without a code and at
// the terminal's upgrade; the account's other session goes on through both.
TEST_F(ClusterTest, SignOutThroughOneInstanceIsRefusedThroughTheOther) {
  C().AddAdmin("signout_both", "pass-Out-2");
  const std::string token = C().Token(A(), "signout_both", "pass-Out-2");
  quillon_test::NextWholeSecond();  // tokens carry whole seconds: another second, another token
  const std::string other = C().Token(B(), "signout_both", "pass-Out-2");
  ASSERT_TRUE(Allowed(A(), token));
  ASSERT_TRUE(Allowed(B(), token));  // B holds a local copy of the account now

  Answer out = Call(A(), "POST", "/api/sys/accounts/logout", token);
  ASSERT_EQ(out.Code(), 200) << out.body;
  for (auto port : {A(), B()}) EXPECT_TRUE(Eventually([&] { return Refused(port, token); }, kAtOnce)) << port;
  EXPECT_EQ(Call(B(), "POST", "/api/sys/accounts/change-password", token, "{}").Msg(), "token error")
      << "a route without a code";
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Refused(Lb(), token)) << i;
  {
    term_test::WsClient ws(B(), "/api/machines/1/terminal?token=" + token);
    EXPECT_TRUE(ws.status != 101 || ws.WaitFor("没有权限")) << ws.screen;
  }
  for (auto port : {A(), B()}) EXPECT_TRUE(Allowed(port, other)) << port;

  // Kept under the prefix as the token's digest, as long as the token lives, never as its text.
  auto keys = C().Redis().Scan(0, C().Prefix() + "signedout:*", 1000);
  ASSERT_EQ(keys.keys.size(), 1u);
  const auto pttl = C().Redis().Command({"PTTL", keys.keys.front()}).integer;
  EXPECT_GT(pttl, 0);
  EXPECT_LE(pttl, 60 * 60 * 1000 + 1000);
  EXPECT_EQ(keys.keys.front().find(token), std::string::npos);
}

TEST_F(ClusterTest, SignInLimitsAreCountedAcrossInstances) {
  C().AddAdmin("limit_both", "pass-Limit-1");
  // Five failures, alternating instances, lock the account at this address on both.
  for (int i = 0; i < 5; ++i) {
    Answer a = C().Login(i % 2 ? A() : B(), "limit_both", "wrong-password", C().Captcha(A()));
    EXPECT_NE(a.Code(), 200);
  }
  for (auto port : {A(), B()}) {
    Answer locked = C().Login(port, "limit_both", "pass-Limit-1", C().Captcha(B()));
    EXPECT_NE(locked.Msg().find("登录失败次数过多"), std::string::npos) << locked.body;
  }
  // The counts expire by themselves.
  auto keys = C().Redis().Scan(0, C().Prefix() + "limit:*", 1000);
  ASSERT_FALSE(keys.keys.empty());
  for (auto& k : keys.keys) EXPECT_GT(C().Redis().Command({"PTTL", k}).integer, 0) << k;
}

// The machine's client as the run of a script sees it: the client side of its SSH connection.
class MachineUse {
 public:
  MachineUse(Cluster& c, const std::string& admin, std::uint16_t port) : c_(c), admin_(admin) {
    auto host = Env("QUILLON_SSH_HOST"), sshPort = Env("QUILLON_SSH_PORT"), user = Env("QUILLON_SSH_USER"),
         pass = Env("QUILLON_SSH_PASSWORD");
    if (!host || !sshPort || !user || !pass) return;
    boost::json::object m{{"Name", "cluster-m"}, {"Ip", *host}, {"Port", std::stoi(*sshPort)}, {"Username", *user},
                          {"Password", *pass}};
    form_ = m;
    Answer saved = Call(port, "POST", "/api/machines", admin_, boost::json::serialize(m));
    if (saved.Code() != 200) throw std::runtime_error("machine save: " + saved.body);
    id_ = std::stoull(c_.Sql("SELECT id FROM t_machine WHERE name = 'cluster-m'").rows.at(0).at(0).value());
    boost::json::object s{{"Name", "whoami"},   {"MachineId", id_},     {"Type", 1},
                          {"Description", "x"}, {"Script", "echo $SSH_CONNECTION"}};
    Answer script = Call(port, "POST", "/api/machines/" + std::to_string(id_) + "/scripts", admin_, boost::json::serialize(s));
    if (script.Code() != 200) throw std::runtime_error("script save: " + script.body);
    scriptId_ = std::stoull(c_.Sql("SELECT id FROM t_machine_script WHERE name = 'whoami'").rows.at(0).at(0).value());
  }
  bool Ready() const { return id_ != 0; }
  std::uint64_t Id() const { return id_; }

  Answer Run(std::uint16_t port) {
    return Call(port, "GET", "/api/machines/" + std::to_string(id_) + "/scripts/" + std::to_string(scriptId_) + "/run",
                admin_);
  }
  // "client-ip client-port server-ip server-port" of the connection the run used.
  std::string Connection(std::uint16_t port) {
    Answer a = Run(port);
    if (a.Code() != 200) throw std::runtime_error("run: " + a.body);
    return ConnectionOf(a);
  }
  // The same, or nothing when the run failed.
  std::optional<std::string> TryConnection(std::uint16_t port) {
    Answer a = Run(port);
    if (a.Code() != 200) return std::nullopt;
    return ConnectionOf(a);
  }
  static std::string ConnectionOf(Answer& a) {
    std::string out(a.Data().as_string());
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  Answer Edit(std::uint16_t port, const std::string& name) {
    boost::json::object m = form_;
    m["Id"] = id_;
    m["Name"] = name;
    return Call(port, "POST", "/api/machines", admin_, boost::json::serialize(m));
  }

 private:
  Cluster& c_;
  std::string admin_;
  boost::json::object form_;
  std::uint64_t id_ = 0, scriptId_ = 0;
};

TEST_F(ClusterTest, MachineEditedThroughOneInstanceIsUsedWithItsNewSettingsThroughTheOther) {
  const std::string admin = AdminToken();
  MachineUse m(C(), admin, A());
  if (!m.Ready()) GTEST_SKIP() << "the test sshd is not configured";
  std::this_thread::sleep_for(kRecheck);  // see kRecheck

  const std::string first = m.Connection(B());
  EXPECT_EQ(m.Connection(B()), first) << "B keeps its client while the record is unchanged";

  // Edited through A: once the change reaches B, B's next use opens a new connection (a new
  // client port). A run that B started just before the change arrived meets the old client as it
  // closes and fails; the next one must not.
  Answer edited = m.Edit(A(), "cluster-m2");
  ASSERT_EQ(edited.Code(), 200) << edited.body;
  std::string second;
  EXPECT_TRUE(Eventually(
      [&] {
        auto c = m.TryConnection(B());
        if (c) second = *c;
        return c && *c != first;
      },
      3s, 100ms))
      << "B still uses " << first;

  // Changed behind the console's back (no message at all): within the recheck bound B uses the
  // new settings, here a port where nothing listens.
  std::this_thread::sleep_for(kRecheck);
  const std::string before = m.Connection(B());
  EXPECT_EQ(before, m.Connection(B()));
  C().Sql("UPDATE t_machine SET port = ? WHERE id = ?", {quillon_test::FreePort(), m.Id()});
  EXPECT_TRUE(Eventually([&] { return m.Run(B()).Code() != 200; }, 5s, 200ms)) << "B still uses the old client";
  C().Sql("UPDATE t_machine SET port = ? WHERE id = ?", {std::stoi(*Env("QUILLON_SSH_PORT")), m.Id()});
  EXPECT_TRUE(Eventually([&] { return m.Run(B()).Code() == 200; }, 5s, 200ms));

  // A terminal through the balancer: the upgrade passes and the session answers.
  {
    term_test::WsClient ws(Lb(), "/api/machines/" + std::to_string(m.Id()) + "/terminal?token=" + admin);
    EXPECT_EQ(ws.status, 101) << ws.handshake;
    ws.Cmd("echo TERM-$((6*7))\n");
    EXPECT_TRUE(ws.WaitFor("TERM-42")) << ws.screen;
  }

  // Deleted through B: A's cached client goes too.
  m.Connection(A());
  ASSERT_EQ(Call(B(), "DELETE", "/api/machines/delete/" + std::to_string(m.Id()), admin).Code(), 200);
  Answer gone = m.Run(A());
  EXPECT_NE(gone.Code(), 200) << gone.body;
}

// A password changed through B ends the account's other tokens on A and B at once, on routes with
// and without a code; the session that changed it goes on through both.
TEST_F(ClusterTest, APasswordChangeEndsTheOtherTokensOnBothAtOnce) {
  C().AddAdmin("pw_both", "pass-Pw-1");
  const std::string other = C().Token(A(), "pw_both", "pass-Pw-1");
  quillon_test::NextWholeSecond();  // tokens carry whole seconds: another second, another token
  const std::string caller = C().Token(B(), "pw_both", "pass-Pw-1");
  ASSERT_TRUE(Allowed(A(), other));
  ASSERT_TRUE(Allowed(B(), other));  // B holds a local copy of the account now

  const std::string body = boost::json::serialize(boost::json::object{{"oldPassword", "pass-Pw-1"}, {"newPassword", "pass-Pw-2"}});
  Answer changed = Call(B(), "POST", "/api/sys/accounts/change-password", caller, body);
  ASSERT_EQ(changed.Code(), 200) << changed.body;
  for (auto port : {A(), B()}) {
    EXPECT_TRUE(Eventually([&] { return Refused(port, other); }, kAtOnce)) << port;
    EXPECT_EQ(Call(port, "GET", "/api/accounts/projects", other).Code(), 501) << "a route without a code, " << port;
    EXPECT_TRUE(Allowed(port, caller)) << port;
  }
  EXPECT_EQ(C().Login(A(), "pw_both", "pass-Pw-1", C().Captcha(A())).Msg(), "用户名或密码错误");
  EXPECT_TRUE(Allowed(B(), C().Token(A(), "pw_both", "pass-Pw-2")));
}

// The resources of a role changed through one instance reach an account signed in through the
// other at once: a removed code is refused on both, a granted one passes on both, with no new
// sign-in.
TEST_F(ClusterTest, RoleChangesReachSignedInAccountsOnBothAtOnce) {
  const std::string admin = AdminToken();
  const auto id = C().Sql("INSERT INTO t_sys_account (username, password, status, create_time, update_time) "
                          "VALUES ('role_change', ?, 1, NOW(), NOW())",
                          {base::utils::HashPassword("pass-Role-1")})
                      .lastInsertId;
  const auto role = C().Sql("INSERT INTO t_sys_role (name, code, status, remark) VALUES ('deleters', 'DELETERS', 1, '')")
                        .lastInsertId;
  const std::string del = C().Sql("SELECT id FROM t_sys_resource WHERE code = 'account:del'").rows.at(0).at(0).value();
  C().Sql("INSERT INTO t_sys_role_resource (role_id, resource_id, creator) VALUES (?, ?, 'x')", {role, del});
  C().Sql("INSERT INTO t_sys_account_role (account_id, role_id, creator) VALUES (?, ?, 'x')", {id, role});
  const std::string token = C().Token(A(), "role_change", "pass-Role-1");
  ASSERT_TRUE(Allowed(A(), token));
  ASSERT_TRUE(Allowed(B(), token));

  auto save = [&](std::uint16_t port, const std::string& ids) {
    boost::json::object body{{"id", role}, {"resourceIds", ids}};
    return Call(port, "POST", "/api/sys/roles/" + std::to_string(role) + "/resources", admin, boost::json::serialize(body));
  };
  ASSERT_EQ(save(B(), "").Code(), 200);
  for (auto port : {A(), B()}) EXPECT_TRUE(Eventually([&] { return Refused(port, token); }, kAtOnce)) << port;
  ASSERT_EQ(save(A(), del).Code(), 200);
  for (auto port : {A(), B()}) EXPECT_TRUE(Eventually([&] { return Allowed(port, token); }, kAtOnce)) << port;
}

// A terminal open on one instance ends when its sign-in ends through the other: the account
// disabled, or its password changed from another session. The browser is told why.
TEST_F(ClusterTest, ATerminalEndsWhenItsSignInEndsThroughTheOtherInstance) {
  const std::string admin = AdminToken();
  MachineUse m(C(), admin, A());
  if (!m.Ready()) GTEST_SKIP() << "the test sshd is not configured";
  std::this_thread::sleep_for(kRecheck);  // or it would end the terminals for the new record
  const std::string terminal = "/api/machines/" + std::to_string(m.Id()) + "/terminal?token=";
  int n = 0;
  for (const bool disable : {true, false}) {
    SCOPED_TRACE(disable ? "disabled" : "password changed");
    const std::string name = "term_end" + std::to_string(++n);
    const auto id = C().AddAdmin(name, "pass-Term-1");
    const std::string token = C().Token(A(), name, "pass-Term-1");
    term_test::WsClient ws(A(), terminal + token);
    ASSERT_EQ(ws.status, 101) << ws.handshake;
    ws.Cmd("echo UP-$((6*7))\n");
    ASSERT_TRUE(ws.WaitFor("UP-42")) << ws.screen;
    const std::size_t from = ws.screen.size();
    if (disable) {
      ASSERT_EQ(Call(B(), "PUT", "/api/sys/accounts/change-status/" + std::to_string(id) + "/-1", admin).Code(), 200);
    } else {
      quillon_test::NextWholeSecond();  // another second, another token
      const std::string other = C().Token(B(), name, "pass-Term-1");
      const std::string body =
          boost::json::serialize(boost::json::object{{"oldPassword", "pass-Term-1"}, {"newPassword", "pass-Term-2"}});
      ASSERT_EQ(Call(B(), "POST", "/api/sys/accounts/change-password", other, body).Code(), 200);
    }
    EXPECT_TRUE(ws.WaitFor("终端已断开: 登录已失效，请重新登录", 3s, from)) << ws.screen.substr(from);
    EXPECT_EQ(ws.WaitClose(3s), 1000);
  }
  ASSERT_EQ(Call(B(), "DELETE", "/api/machines/delete/" + std::to_string(m.Id()), admin).Code(), 200);
}

// Last in the suite: stops and restarts an instance.
TEST_F(ClusterTest, OneInstanceStoppedTheOtherServesEveryone) {
  C().AddAdmin("stop_one", "pass-Stop-1");
  const std::string token = C().Token(Lb(), "stop_one", "pass-Stop-1");
  C().At(1).Stop();
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(Allowed(Lb(), token)) << i;
    Answer a = C().Login(Lb(), "stop_one", "pass-Stop-1", C().Captcha(Lb()));
    EXPECT_EQ(a.Code(), 200) << a.body;
  }
  // Back again: it honours the sign-ins made while it was away.
  const std::string later = C().Token(A(), "stop_one", "pass-Stop-1");
  C().At(1).Start();
  EXPECT_TRUE(Allowed(B(), token));
  EXPECT_TRUE(Allowed(B(), later));
}

// ------------------------------------------------------------------------ Redis outage

TEST(ClusterRedisOutage, RequestsNeedingSharedStateFailClearlyAndRecoverByThemselves) {
  if (!quillon_test::MysqlOptionsFromEnv()) GTEST_SKIP() << "MariaDB not configured";
  if (!std::filesystem::exists("/usr/bin/redis-server")) GTEST_SKIP() << "no /usr/bin/redis-server";
  PrivateRedis redis;
  auto s = TestSettings(redis.Port());
  ASSERT_TRUE(s);
  Cluster c(*s, 2, "quillon_cluster_outage");
  const auto a = c.At(0).Port(), b = c.At(1).Port();
  c.AddAdmin("outage", "pass-Out-1");
  const std::string token = c.Token(a, "outage", "pass-Out-1");
  ASSERT_TRUE(Allowed(b, token));

  redis.Stop();
  for (auto port : {a, b}) {
    // Guarded requests, captchas and sign-ins: a clear error, never a pass on local state.
    Answer guarded = Call(port, "DELETE", kProbe, token);
    EXPECT_NE(guarded.Code(), 200);
    EXPECT_NE(guarded.Msg().find("集群共享状态不可用"), std::string::npos) << guarded.body;
    Answer captcha = Call(port, "GET", "/api/sys/captcha");
    EXPECT_NE(captcha.Msg().find("集群共享状态不可用"), std::string::npos) << captcha.body;
    Answer login = c.Login(port, "outage", "pass-Out-1", {"AAAAAAAAAAAAAAAAAAAA", "12345"});
    EXPECT_NE(login.Msg().find("集群共享状态不可用"), std::string::npos) << login.body;
  }
  // Routes that need only the token too: whether the account was disabled is shared state.
  Answer tokenOnly = Call(a, "GET", "/api/sys/accounts", token);
  EXPECT_NE(tokenOnly.Msg().find("集群共享状态不可用"), std::string::npos) << tokenOnly.body;
  Answer logout = Call(b, "POST", "/api/sys/accounts/logout", token);
  EXPECT_NE(logout.Msg().find("集群共享状态不可用"), std::string::npos) << logout.body;

  redis.Start();
  for (auto port : {a, b}) EXPECT_TRUE(Eventually([&] { return Allowed(port, token); }, 10s, 100ms)) << port;
  EXPECT_EQ(c.Login(b, "outage", "pass-Out-1", c.Captcha(a)).Code(), 200);

  // The channel is back too: a disabling through A reaches B at once.
  auto subscriptions = [&] {
    const std::string log = c.At(1).Log();
    int n = 0;
    for (auto at = log.find("已订阅"); at != std::string::npos; at = log.find("已订阅", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return subscriptions() >= 2; }, 10s)) << "B did not subscribe again";
  const std::string admin = c.Token(a, Cluster::kAdmin, c.AdminPassword());
  ASSERT_TRUE(Allowed(b, token));
  auto id = c.Sql("SELECT id FROM t_sys_account WHERE username = 'outage'").rows.at(0).at(0).value();
  ASSERT_EQ(Call(a, "PUT", "/api/sys/accounts/change-status/" + id + "/-1", admin).Code(), 200);
  EXPECT_TRUE(Eventually([&] { return Refused(b, token); }, kAtOnce));
}

}  // namespace
