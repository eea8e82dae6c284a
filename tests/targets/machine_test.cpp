// Machines, machine scripts and status through HTTP against the real console and the test sshd
// (restarts and session limits on an sshd of the test's own).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "base/utils/secret.hpp"
#include "support/ssh_fixture.hpp"
#include "server/machine/cli.hpp"
#include "server/machine/cli_cache.hpp"
#include "base/ssh/session.hpp"
#include "support/console_fixture.hpp"
#include "support/url_encode.hpp"

namespace {

using login_test::Answer;
using login_test::ConsoleTest;
using machine_test::PrivateSshd;
using machine_test::SshEnv;

constexpr std::uint64_t kShared = 9999999;

struct MachineTag {
  static constexpr const char* kSchemaPrefix = "quillon_t_machine";
  static void Configure(base::config::Config& c) { login_test::UseKnownHostsCopy(c, "machine", "accept-new"); }
};


class Machines : public ConsoleTest<MachineTag> {
 protected:
  void SetUp() override {
    ConsoleTest<MachineTag>::SetUp();
    if (IsSkipped()) return;
    QUILLON_REQUIRE_SSH(e);
    env_ = e;
    // Ids start at 1 again after the tables were emptied: no client of an earlier test may answer.
    for (std::uint64_t id = 1; id <= 64; ++id) Clients().Close(id);
    adminId_ = S().AddAccount("admin", "unused");
    admin_ = S().SignedIn(adminId_, "admin", {"machine:script:save", "machine:script:del", "machine:script:run"});
    // Bob may use the registry, the status and the script list, but not change or run scripts.
    bob_ = S().SignedIn(S().AddAccount("bob", "unused"), "bob",
                        {"machine:list", "machine:save", "machine:del", "machine:status", "machine:script:list"});
    logStart_ = S().LogText().size();
  }

  static server::machine::CliCache& Clients() { return S().P().machines.Clients(); }
  std::string NewLog() const { return S().LogText().substr(logStart_); }

  boost::json::object Body(const std::string& name, const std::string& ip, int port, const std::string& user,
                           const std::string& password, std::uint64_t id = 0) const {
    boost::json::object o{{"name", name}, {"ip", ip}, {"port", port}, {"username", user}, {"password", password}};
    if (id) o["id"] = id;
    return o;
  }
  boost::json::object Body(const std::string& name, std::uint64_t id = 0) const {
    return Body(name, env_.host, env_.port, env_.user, env_.password, id);
  }
  Answer Save(const boost::json::object& body) {
    return S().Call("POST", "/api/machines", bob_, boost::json::serialize(body));
  }
  std::uint64_t NewMachine(const boost::json::object& body) {
    Answer a = Save(body);
    EXPECT_EQ(a.Code(), 200) << a.body;
    auto r = S().Sql("SELECT id FROM t_machine WHERE name = ?", {std::string(body.at("name").as_string())});
    if (r.rows.empty()) return 0;
    return std::stoull(r.rows.at(0).at(0).value());
  }
  std::uint64_t Count(const std::string& table) {
    return std::stoull(S().Sql("SELECT count(*) FROM " + table).rows.at(0).at(0).value());
  }

  Answer SaveScript(const boost::json::object& body) {
    return S().Call("POST", "/api/machines/0/scripts", admin_, boost::json::serialize(body));
  }
  std::uint64_t NewScript(std::uint64_t machineId, const std::string& name, const std::string& script,
                          const std::string& params = "") {
    boost::json::object o{{"Name", name},   {"MachineId", machineId}, {"Type", 1},
                          {"Description", "d-" + name}, {"Script", script}, {"Params", params}};
    Answer a = SaveScript(o);
    EXPECT_EQ(a.Code(), 200) << a.body;
    auto r = S().Sql("SELECT id FROM t_machine_script WHERE name = ? ORDER BY id DESC LIMIT 1", {name});
    if (r.rows.empty()) return 0;
    return std::stoull(r.rows.at(0).at(0).value());
  }
  Answer Run(std::uint64_t machineId, std::uint64_t scriptId, const std::string& params = "",
             const std::string& token = "") {
    std::string path = "/api/machines/" + std::to_string(machineId) + "/scripts/" + std::to_string(scriptId) + "/run";
    if (!params.empty()) path += "?params=" + quillon_test::UrlEncode(params);
    return S().Call("GET", path, token.empty() ? admin_ : token);
  }
  Answer Top(std::uint64_t machineId) {
    return S().Call("GET", "/api/machines/" + std::to_string(machineId) + "/top", bob_);
  }

  SshEnv env_;
  std::uint64_t adminId_ = 0;
  std::string admin_, bob_;
  std::size_t logStart_ = 0;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ------------------------------------------------------------------------------------- registry

TEST_F(Machines, SavedPasswordIsSealedAndShownNowhere) {
  const std::uint64_t id = NewMachine(Body("web"));
  ASSERT_NE(id, 0u);
  auto row = S().Sql("SELECT password, creator, modifier FROM t_machine WHERE id = ?", {id}).rows.at(0);
  const std::string stored = row.at(0).value();
  EXPECT_TRUE(base::utils::SecretBox::IsSealed(stored)) << stored;
  EXPECT_FALSE(Contains(stored, env_.password));
  EXPECT_EQ(S().P().secrets.Open(stored), env_.password);
  EXPECT_EQ(row.at(1), "bob");
  EXPECT_EQ(row.at(2), "bob");

  Answer list = S().Call("GET", "/api/machines", bob_);
  ASSERT_EQ(list.Code(), 200) << list.body;
  EXPECT_EQ(list.Data().at("total").to_number<int>(), 1);
  const auto& m = list.Data().at("list").as_array().at(0).as_object();
  std::set<std::string> keys;
  for (const auto& kv : m) keys.insert(std::string(kv.key()));
  EXPECT_EQ(keys, (std::set<std::string>{"id", "name", "username", "ip", "port", "projectId", "createTime", "creator",
                                         "creatorId", "updateTime", "modifier", "modifierId"}));
  EXPECT_EQ(m.at("name").as_string(), "web");
  EXPECT_EQ(m.at("projectId").to_number<int>(), 0) << "saved without a project";
  EXPECT_EQ(m.at("port").to_number<int>(), env_.port);
  EXPECT_FALSE(Contains(list.body, env_.password));
  EXPECT_FALSE(Contains(list.body, stored));

  // The edit names the password again; neither the list nor the operation log ever holds it.
  ASSERT_EQ(Save(Body("web2", id)).Code(), 200);
  const std::string log = NewLog();
  EXPECT_TRUE(Contains(log, "保存机器信息")) << log;
  EXPECT_FALSE(Contains(log, env_.password)) << log;
  EXPECT_FALSE(Contains(log, "enc:v1:")) << log;
}

TEST_F(Machines, ListPagesNewestFirst) {
  NewMachine(Body("a"));
  NewMachine(Body("b", env_.host == "localhost" ? "127.0.0.1" : "localhost", env_.port, env_.user, env_.password));
  Answer a = S().Call("GET", "/api/machines?pageNum=1&pageSize=1", bob_);
  ASSERT_EQ(a.Code(), 200) << a.body;
  EXPECT_EQ(a.Data().at("total").to_number<int>(), 2);
  ASSERT_EQ(a.Data().at("list").as_array().size(), 1u);
  EXPECT_EQ(a.Data().at("list").as_array()[0].at("name").as_string(), "b");
  EXPECT_EQ(S().Call("GET", "/api/machines?pageNum=x", bob_).Msg(), "query param not int");
  EXPECT_EQ(S().Call("GET", "/api/machines").Code(), 501) << "a token is required";
}

TEST_F(Machines, FailedTestLoginStoresNothingEvenForADuplicate) {
  const std::uint64_t id = NewMachine(Body("web"));
  ASSERT_NE(id, 0u);
  machine_test::SilentListener silent;
  struct Case {
    const char* what;
    boost::json::object body;
    const char* reason;  // part of the logged cause; the answer names none
  };
  const std::vector<Case> cases = {
      {"wrong password, same identity as a stored machine",
       Body("dup", env_.host, env_.port, env_.user, "wrong-pass-123"), "认证失败"},
      {"nothing listens", Body("refused", "127.0.0.1", quillon_test::FreePort(), env_.user, "x"), "失败"},
      {"unknown host name", Body("nohost", "no-such-host.invalid", 22, env_.user, "x"), "无法解析主机名"},
      {"host with a space", Body("space", "127.0.0.1 -p 1", 22, env_.user, "x"), "无效的主机地址"},
      {"handshake never comes", Body("silent", "127.0.0.1", silent.Port(), env_.user, "x"), "握手超时"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t logged = S().LogText().size();
    Answer a = Save(c.body);
    EXPECT_EQ(a.Code(), 400) << a.body;
    EXPECT_EQ(a.Msg(), "该机器无法连接") << a.body;
    EXPECT_TRUE(Contains(S().LogText().substr(logged), c.reason)) << S().LogText().substr(logged);
    EXPECT_FALSE(Contains(a.body, std::string(c.body.at("password").as_string())));
  }
  EXPECT_EQ(Count("t_machine"), 1u);
  EXPECT_FALSE(Contains(NewLog(), "wrong-pass-123"));
}

TEST_F(Machines, BadFormsAreRefusedBeforeAnyLogin) {
  struct Case {
    std::string body;
    std::string msg;  // part of the answer's message
  };
  const std::string longName(256, 'n');
  const std::vector<Case> cases = {
      {"", ""},
      {"{", ""},
      {"[]", ""},
      {R"({"name":"a","ip":"h","username":"u","password":"p"})", "'Port' failed on the 'required' tag"},
      {R"({"name":"a","ip":"h","username":"u","password":"p","port":0})", "'Port' failed on the 'required' tag"},
      {R"({"name":"a","ip":"h","username":"u","password":"p","port":70000})", "'Port' failed on the 'max' tag"},
      {R"({"name":"a","ip":"h","username":"u","password":"p","port":"22"})", ""},
      {R"({"name":"a","ip":"h","username":"u","password":"","port":22})", "'Password' failed on the 'required' tag"},
      {R"({"name":"","ip":"h","username":"u","password":"p","port":22})", "'Name' failed on the 'required' tag"},
      {R"({"name":")" + longName + R"(","ip":"h","username":"u","password":"p","port":22})", "'Name' failed on the 'max' tag"},
      {R"({"id":-1,"name":"a","ip":"h","username":"u","password":"p","port":22})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = S().Call("POST", "/api/machines", bob_, c.body);
    EXPECT_EQ(a.Code(), 400) << a.body;
    EXPECT_TRUE(Contains(a.Msg(), c.msg)) << a.body;
    EXPECT_FALSE(Contains(a.Msg(), "该机器无法连接")) << a.body;
  }
  EXPECT_EQ(Count("t_machine"), 0u);
}

TEST_F(Machines, IdentityIsIpPortAndUserName) {
  const std::string other = env_.host == "localhost" ? "127.0.0.1" : "localhost";  // the same sshd
  const std::uint64_t a = NewMachine(Body("a"));
  Answer dup = Save(Body("another name"));
  EXPECT_EQ(dup.Code(), 400);
  EXPECT_EQ(dup.Msg(), "该机器信息已存在");

  // Keeping its own identity is fine; taking another machine's is not.
  ASSERT_EQ(Save(Body("a renamed", a)).Code(), 200);
  EXPECT_EQ(S().Sql("SELECT name FROM t_machine WHERE id = ?", {a}).rows.at(0).at(0), "a renamed");
  const std::uint64_t b = NewMachine(Body("b", other, env_.port, env_.user, env_.password));
  ASSERT_NE(b, 0u);
  Answer steal = Save(Body("b", env_.host, env_.port, env_.user, env_.password, b));
  EXPECT_EQ(steal.Msg(), "该机器信息已存在");
  EXPECT_EQ(S().Sql("SELECT ip FROM t_machine WHERE id = ?", {b}).rows.at(0).at(0), other);

  Answer missing = Save(Body("ghost", other, env_.port, env_.user, env_.password, 4242));
  EXPECT_EQ(missing.Msg(), "该机器不存在");
  EXPECT_EQ(Count("t_machine"), 2u);
}

TEST_F(Machines, AnEditReconnectsWithTheEditedSettings) {
  const std::string other = env_.host == "localhost" ? "127.0.0.1" : "localhost";
  const std::uint64_t id = NewMachine(Body("m"));
  const std::uint64_t sid = NewScript(id, "host", "echo $SSH_CONNECTION | cut -d' ' -f3");
  ASSERT_EQ(Run(id, sid).Code(), 200);
  auto before = S().P().machines.Machines().GetCli(id);
  EXPECT_EQ(before->GetMachine().Ip, env_.host);

  ASSERT_EQ(Save(Body("m", other, env_.port, env_.user, env_.password, id)).Code(), 200);
  EXPECT_FALSE(before->Connected()) << "the old connection is closed at once";
  Answer a = Run(id, sid);
  ASSERT_EQ(a.Code(), 200) << a.body;
  auto after = S().P().machines.Machines().GetCli(id);
  EXPECT_NE(after, before);
  EXPECT_EQ(after->GetMachine().Ip, other);
  EXPECT_TRUE(Contains(NewLog(), "机器连接：" + other + ":" + std::to_string(env_.port))) << NewLog();
  EXPECT_TRUE(Contains(NewLog(), "删除机器连接缓存 id: " + std::to_string(id)));
}

TEST_F(Machines, DeleteTakesFilesAndOwnScriptsButLeavesSharedOnes) {
  const std::uint64_t id = NewMachine(Body("m"));
  const std::uint64_t keep = NewMachine(Body("k", env_.host == "localhost" ? "127.0.0.1" : "localhost", env_.port,
                                            env_.user, env_.password));
  for (std::uint64_t m : {id, id, keep})
    S().Sql("INSERT INTO t_machine_file (name, machine_id, type, path) VALUES ('f', ?, 1, '/tmp')", {m});
  NewScript(id, "own", "true");
  NewScript(keep, "other", "true");
  NewScript(kShared, "shared", "true");
  ASSERT_EQ(Top(id).Code(), 200);
  auto cli = S().P().machines.Machines().GetCli(id);

  Answer a = S().Call("DELETE", "/api/machines/delete/" + std::to_string(id), bob_);
  ASSERT_EQ(a.Code(), 200) << a.body;
  EXPECT_TRUE(a.Data().is_null());
  EXPECT_EQ(S().Sql("SELECT count(*) FROM t_machine WHERE id = ?", {id}).rows[0][0], "0");
  EXPECT_EQ(S().Sql("SELECT machine_id FROM t_machine_file").rows.size(), 1u);
  auto names = S().Sql("SELECT name FROM t_machine_script ORDER BY name").rows;
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0][0], "other");
  EXPECT_EQ(names[1][0], "shared");
  EXPECT_FALSE(cli->Connected()) << "the deleted machine's connection is closed";
  EXPECT_EQ(Top(id).Msg(), "获取客户端错误: 机器不存在");
  const std::string log = NewLog();
  EXPECT_TRUE(Contains(log, "删除机器 ->")) << log;
  EXPECT_TRUE(Contains(log, "--> " + std::to_string(id))) << log;

  // A missing id changes nothing; what is not an id is refused.
  EXPECT_EQ(S().Call("DELETE", "/api/machines/delete/999", bob_).Code(), 200);
  for (const char* bad : {"0", "abc", "-3", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    Answer b = S().Call("DELETE", std::string("/api/machines/delete/") + bad, bob_);
    EXPECT_EQ(b.Code(), 400);
    EXPECT_EQ(b.Msg(), "id错误");
  }
  EXPECT_EQ(Count("t_machine"), 1u);
  EXPECT_EQ(Count("t_machine_script"), 2u);
}

TEST_F(Machines, StoredRowsConnectWhateverTheirPasswordForm) {
  auto insert = [&](const std::string& name, const std::string& ip, const std::string& password) {
    return S().Sql("INSERT INTO t_machine (name, ip, port, username, password) VALUES (?, ?, ?, ?, ?)",
                   {name, ip, env_.port, env_.user, password})
        .lastInsertId;
  };
  const std::string other = env_.host == "localhost" ? "127.0.0.1" : "localhost";
  const std::uint64_t legacy = insert("legacy", env_.host, env_.password);  // written before sealing existed
  const std::uint64_t sealed = insert("sealed", other, S().P().secrets.Seal(env_.password));
  const std::uint64_t foreign = insert("foreign", "127.0.0.2",
                                       base::utils::SecretBox::DerivedFrom("another key").Seal(env_.password));
  // Another user name: the login fails as a wrong password does.
  const std::uint64_t wrong =
      S().Sql("INSERT INTO t_machine (name, ip, port, username, password) VALUES ('wrong', ?, ?, 'quillon-nouser', ?)",
              {env_.host, env_.port, S().P().secrets.Seal("not-the-password")})
          .lastInsertId;

  Answer l = Top(legacy);
  EXPECT_EQ(l.Code(), 200) << l.body;
  EXPECT_EQ(Top(sealed).Code(), 200);
  Answer f = Top(foreign);
  EXPECT_EQ(f.Msg(), "获取客户端错误: 机器密码无法解密") << f.body;
  Answer w = Top(wrong);
  EXPECT_EQ(w.Msg().rfind("获取客户端错误: SSH 认证失败", 0), 0u) << w.body;
  EXPECT_FALSE(Contains(w.body + NewLog(), "not-the-password"));
  EXPECT_FALSE(Contains(NewLog(), env_.password));
}

TEST_F(Machines, ChangedHostKeyFailsTheSaveAndTheConnection) {
  QUILLON_REQUIRE_PRIVATE_SSHD();
  PrivateSshd sshd(env_, 10);
  sshd.Start();
  // Record another key for the private sshd's address: a server presenting a different key.
  const std::string known = login_test::KnownHostsCopy("machine");
  std::string shared = machine_test::ReadFile(env_.knownHosts);
  std::istringstream lines(shared);
  std::string line, lying;
  while (std::getline(lines, line)) {
    auto sp = line.find(' ');
    if (sp != std::string::npos && Contains(line, "ssh-ed25519"))
      lying = "[127.0.0.1]:" + std::to_string(sshd.Port()) + line.substr(sp);
  }
  ASSERT_FALSE(lying.empty());
  {
    std::ofstream out(known, std::ios::app);
    out << lying << "\n";
  }
  Answer a = Save(Body("spoofed", "127.0.0.1", sshd.Port(), env_.user, env_.password));
  EXPECT_EQ(a.Code(), 400);
  EXPECT_EQ(a.Msg(), "该机器无法连接") << a.body;
  EXPECT_TRUE(Contains(NewLog(), "主机密钥已改变")) << NewLog();

  const std::uint64_t id =
      S().Sql("INSERT INTO t_machine (name, ip, port, username, password) VALUES ('s', '127.0.0.1', ?, ?, ?)",
              {sshd.Port(), env_.user, S().P().secrets.Seal(env_.password)})
          .lastInsertId;
  Answer t = Top(id);
  EXPECT_TRUE(Contains(t.Msg(), "获取客户端错误: ")) << t.body;
  EXPECT_TRUE(Contains(t.Msg(), "主机密钥已改变")) << t.body;
}

// Requests for one machine share one connection; a machine whose SSH handshake never comes holds
// up only its own requests.
TEST_F(Machines, OneConnectionPerMachineAndNoMachineStallsAnother) {
  const std::uint64_t healthy = NewMachine(Body("healthy"));
  const std::uint64_t sid = NewScript(kShared, "hi", "echo hi");
  machine_test::SilentListener silent;
  const std::uint64_t stalled =
      S().Sql("INSERT INTO t_machine (name, ip, port, username, password) VALUES ('stalled', '127.0.0.1', ?, ?, ?)",
              {silent.Port(), env_.user, S().P().secrets.Seal(env_.password)})
          .lastInsertId;

  std::atomic<bool> stalledAnswered{false};
  std::vector<std::future<Answer>> waiting;
  for (int i = 0; i < 2; ++i)
    waiting.push_back(std::async(std::launch::async, [&] {
      Answer a = Run(stalled, sid);
      stalledAnswered = true;
      return a;
    }));
  ASSERT_TRUE(machine_test::Eventually([&] { return silent.Accepted() >= 1; }));

  std::vector<std::future<Answer>> runs;
  for (int i = 0; i < 8; ++i) runs.push_back(std::async(std::launch::async, [&] { return Run(healthy, sid); }));
  for (auto& r : runs) {
    Answer a = r.get();
    EXPECT_EQ(a.Code(), 200) << a.body;
  }
  EXPECT_FALSE(stalledAnswered.load()) << "the healthy machine answered while the other one was still in its handshake";
  for (auto& w : waiting) {
    Answer a = w.get();
    EXPECT_EQ(a.Msg().rfind("获取客户端错误: SSH 握手超时", 0), 0u) << a.body;
  }
  EXPECT_EQ(silent.Accepted(), 1) << "one dial for both requests of the stalled machine";
  const std::string log = NewLog();
  const std::string dial = "机器连接：" + env_.host + ":" + std::to_string(env_.port);
  std::size_t dials = 0;
  for (auto p = log.find(dial); p != std::string::npos; p = log.find(dial, p + 1)) ++dials;
  EXPECT_EQ(dials, 1u) << log;
}

// ------------------------------------------------------------------------------------- scripts

TEST_F(Machines, ScriptsAreListedPerMachineAndSharedOnesUnderTheirOwnId) {
  const std::uint64_t m = NewMachine(Body("m"));
  NewScript(m, "one", "echo 1", R"([{"name":"dir"}])");
  NewScript(m, "two", "echo 2");
  NewScript(kShared, "everywhere", "uptime");

  Answer a = S().Call("GET", "/api/machines/" + std::to_string(m) + "/scripts?pageSize=10", bob_);
  ASSERT_EQ(a.Code(), 200) << a.body;
  EXPECT_EQ(a.Data().at("total").to_number<int>(), 2);
  const auto& list = a.Data().at("list").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("name").as_string(), "two");
  const auto& one = list[1].as_object();
  std::set<std::string> keys;
  for (const auto& kv : one) keys.insert(std::string(kv.key()));
  EXPECT_EQ(keys, (std::set<std::string>{"id", "name", "script", "type", "description", "params", "machineId"}));
  EXPECT_EQ(one.at("params").as_string(), R"([{"name":"dir"}])");
  EXPECT_EQ(one.at("description").as_string(), "d-one");
  EXPECT_EQ(one.at("machineId").to_number<std::uint64_t>(), m);

  Answer shared = S().Call("GET", "/api/machines/9999999/scripts", bob_);
  ASSERT_EQ(shared.Data().at("total").to_number<int>(), 1) << shared.body;
  EXPECT_EQ(shared.Data().at("list").as_array()[0].at("name").as_string(), "everywhere");
  for (const char* bad : {"0", "abc", "-1"}) {
    Answer b = S().Call("GET", std::string("/api/machines/") + bad + "/scripts", bob_);
    EXPECT_EQ(b.Msg(), "machineId错误") << bad;
  }
}

TEST_F(Machines, SavingAScriptFollowsItsRules) {
  const std::uint64_t m = NewMachine(Body("m"));
  auto form = [&](std::uint64_t machineId) {
    return boost::json::object{{"name", "s"},       {"machineId", machineId}, {"type", 2},
                               {"description", "x"}, {"script", "echo"}};  // keys in any case
  };
  EXPECT_EQ(SaveScript(form(777)).Msg(), "该机器不存在");
  EXPECT_EQ(SaveScript(form(kShared)).Code(), 200) << "a shared script needs no machine 9999999";
  EXPECT_EQ(SaveScript(form(m)).Code(), 200);
  EXPECT_EQ(Count("t_machine_script"), 2u);

  // The permission code is needed.
  Answer denied = S().Call("POST", "/api/machines/0/scripts", bob_, boost::json::serialize(form(m)));
  EXPECT_EQ(denied.Code(), 501);

  // Every required field; Type 0 is refused as the form validator reads "required".
  for (const char* drop : {"name", "machineId", "type", "description", "script"}) {
    auto f = form(m);
    f.erase(drop);
    EXPECT_EQ(SaveScript(f).Code(), 400) << drop;
  }
  auto zeroType = form(m);
  zeroType["type"] = 0;
  EXPECT_TRUE(Contains(SaveScript(zeroType).Msg(), "'Type' failed on the 'required' tag"));
  EXPECT_EQ(Count("t_machine_script"), 2u);

  // An edit writes every field, a cleared parameter description included; a missing id is refused.
  const std::uint64_t sid = NewScript(m, "p", "echo {{.a}}", R"([{"name":"a"}])");
  boost::json::object edit{{"Id", sid}, {"Name", "p2"}, {"MachineId", m}, {"Type", 3},
                           {"Description", "new"}, {"Script", "echo b"}, {"Params", ""}};
  ASSERT_EQ(SaveScript(edit).Code(), 200);
  auto row = S().Sql("SELECT name, type, description, params, script, modifier, creator FROM t_machine_script WHERE id = ?",
                     {sid})
                 .rows.at(0);
  EXPECT_EQ(row[0], "p2");
  EXPECT_EQ(row[1], "3");
  EXPECT_EQ(row[2], "new");
  EXPECT_EQ(row[3], "");
  EXPECT_EQ(row[4], "echo b");
  EXPECT_EQ(row[5], "admin");
  EXPECT_EQ(row[6], "admin");
  edit["Id"] = 4242;
  EXPECT_EQ(SaveScript(edit).Msg(), "该脚本不存在");

  // The whole form is the operation log's parameter.
  const std::string log = NewLog();
  EXPECT_TRUE(Contains(log, "保存脚本 ->")) << log;
  EXPECT_TRUE(Contains(log, R"("Name":"p2")")) << log;
}

TEST_F(Machines, DeletingAScriptLogsWhatItWas) {
  const std::uint64_t m = NewMachine(Body("m"));
  const std::uint64_t sid = NewScript(m, "cleanup", "rm -f /tmp/quillon-never-there");
  Answer a = S().Call("DELETE", "/api/machines/123/scripts/" + std::to_string(sid), admin_);
  ASSERT_EQ(a.Code(), 200) << a.body;
  EXPECT_EQ(Count("t_machine_script"), 0u);
  EXPECT_TRUE(Contains(NewLog(), "[scriptId: " + std::to_string(sid) +
                                     ", name: cleanup, desc: d-cleanup, script: rm -f /tmp/quillon-never-there]"))
      << NewLog();
  EXPECT_EQ(S().Call("DELETE", "/api/machines/1/scripts/" + std::to_string(sid), admin_).Msg(), "该脚本不存在");
  for (const char* bad : {"0", "x", "-2"})
    EXPECT_EQ(S().Call("DELETE", std::string("/api/machines/1/scripts/") + bad, admin_).Msg(), "scriptId错误") << bad;
  EXPECT_EQ(S().Call("DELETE", "/api/machines/1/scripts/1", bob_).Code(), 501);
}

TEST_F(Machines, RunningAScript) {
  const std::string other = env_.host == "localhost" ? "127.0.0.1" : "localhost";
  const std::uint64_t m3 = NewMachine(Body("m3"));
  const std::uint64_t m4 = NewMachine(Body("m4", other, env_.port, env_.user, env_.password));
  const std::uint64_t own = NewScript(m3, "own", R"(echo "dir={{.dir}} x={{.x}}")");
  const std::uint64_t shared = NewScript(kShared, "shared", "echo shared-$((6*7))");
  const std::uint64_t err0 = NewScript(m3, "err0", "echo to-stderr >&2; sleep 0.3; echo out");
  const std::uint64_t err1 = NewScript(m3, "err1", "echo secret-output; exit 1");
  const std::uint64_t big = NewScript(m3, "big", "head -c 3000000 /dev/zero | tr '\\0' a");

  struct Case {
    const char* what;
    std::uint64_t machine, script;
    std::string params;
    std::int64_t code;
    std::string answer;  // data for 200, msg otherwise
  };
  const std::vector<Case> cases = {
      {"no params: the text unchanged, placeholders included", m3, own, "", 200, "dir={{.dir}} x={{.x}}\n"},
      {"params fill placeholders", m3, own, R"({"dir":"/tmp","x":"a  b"})", 200, "dir=/tmp x=a  b\n"},
      {"a placeholder without its parameter", m3, own, R"({"dir":"/tmp"})", 400, "缺少参数: x"},
      {"numbers print in their short form", m3, own, R"({"dir":8080,"x":1000000})", 200, "dir=8080 x=1e+06\n"},
      {"a shared script runs on any machine", m4, shared, "", 200, "shared-42\n"},
      {"standard error is part of the output", m3, err0, "", 200, "to-stderr\nout\n"},
      {"another machine's script", m4, own, "", 400, "该脚本不属于该机器"},
      {"a failing script answers its status, not its output", m3, err1, "", 400,
       "执行命令失败：远程命令以退出状态 1 结束"},
      {"params not JSON", m3, own, "dir=/tmp", 400, "params错误: 需为 JSON 对象"},
      {"params not an object", m3, own, R"(["/tmp"])", 400, "params错误: 需为 JSON 对象"},
      {"a script that is not there", m3, 4242, "", 400, "该脚本不存在"},
      {"a machine that is not there", 4242, shared, "", 400, "获取客户端错误: 机器不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = Run(c.machine, c.script, c.params);
    EXPECT_EQ(a.Code(), c.code) << a.body;
    if (c.code == 200) {
      ASSERT_TRUE(a.Data().is_string()) << a.body;
      EXPECT_EQ(a.Data().as_string(), c.answer);
    } else {
      EXPECT_EQ(a.Msg(), c.answer);
      EXPECT_FALSE(Contains(a.body, "secret-output"));
    }
  }

  Answer large = Run(m3, big);
  ASSERT_EQ(large.Code(), 200);
  EXPECT_EQ(large.Data().as_string(), std::string(3000000, 'a'));

  const std::string log = NewLog();
  EXPECT_TRUE(Contains(log, "执行机器脚本 ->")) << log;
  EXPECT_TRUE(Contains(log, "[machineId: " + std::to_string(m4) + ", scriptId: " + std::to_string(shared) +
                                ", name: shared]"))
      << log;
  EXPECT_TRUE(Contains(log, "[machineId: " + std::to_string(m3) + ", scriptId: " + std::to_string(err1) +
                                ", name: err1]"))
      << "a failed run is logged with what it was";
}

// Values are data: they never make the shell run more than the stored script.
TEST_F(Machines, ParamsCannotAddCommands) {
  const std::uint64_t m = NewMachine(Body("m"));
  const std::uint64_t ls = NewScript(m, "ls", "ls -d {{.dir}}");
  const std::uint64_t quoted = NewScript(m, "quoted", R"(echo "{{.msg}}" '{{.msg}}')");
  const std::string marker = "/tmp/quillon-injected-" + std::to_string(::getpid());
  std::filesystem::remove(marker);
  for (const std::string& v : {"/tmp; touch " + marker, "/tmp && touch " + marker, "/tmp | touch " + marker,
                               "$(touch " + marker + ")", "`touch " + marker + "`", "/tmp\ntouch " + marker,
                               "x\" ; touch " + marker + " ; \"", "x' ; touch " + marker + " ; '",
                               "/tmp > " + marker, std::string("/tmp # comment")}) {
    SCOPED_TRACE(v);
    for (std::uint64_t s : {ls, quoted}) {
      Answer a = Run(m, s, boost::json::serialize(boost::json::object{{"dir", v}, {"msg", v}}));
      EXPECT_EQ(a.Code(), 400) << a.body;
      EXPECT_EQ(a.Msg().rfind("params错误", 0), 0u) << a.body;
    }
    // Names print too (through {{.}}).
    Answer n = Run(m, ls, boost::json::serialize(boost::json::object{{v, "x"}}));
    EXPECT_EQ(n.Code(), 400) << n.body;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  Answer plain = Run(m, quoted, R"({"msg":"hello world: 100% ok, [a-z]*.log ~/x"})");
  ASSERT_EQ(plain.Code(), 200) << plain.body;
  EXPECT_EQ(plain.Data().as_string(), "hello world: 100% ok, [a-z]*.log ~/x hello world: 100% ok, [a-z]*.log ~/x\n");
}

TEST_F(Machines, RunNeedsItsCodeAndValidIds) {
  const std::uint64_t m = NewMachine(Body("m"));
  const std::uint64_t s = NewScript(m, "s", "true");
  EXPECT_EQ(Run(m, s, "", bob_).Code(), 501);
  for (const char* path : {"/api/machines/1/scripts/0/run", "/api/machines/1/scripts/x/run",
                           "/api/machines/1/scripts/-1/run", "/api/machines/0/scripts/0/run"}) {
    EXPECT_EQ(S().Call("GET", path, admin_).Msg(), "scriptId错误") << path;
  }
  for (const char* path : {"/api/machines/0/scripts/1/run", "/api/machines/abc/scripts/1/run",
                           "/api/machines/-4/scripts/1/run"}) {
    EXPECT_EQ(S().Call("GET", path, admin_).Msg(), "machineId错误") << path;
  }
}

// ------------------------------------------------------------------------------------- status

TEST_F(Machines, TopOfTheTestMachine) {
  const std::uint64_t m = NewMachine(Body("m"));
  Answer a = Top(m);
  ASSERT_EQ(a.Code(), 200) << a.body;
  const auto& t = a.Data().as_object();
  EXPECT_FALSE(t.at("time").as_string().empty());
  EXPECT_FALSE(t.at("up").as_string().empty());
  EXPECT_GT(t.at("totalTask").to_number<std::int64_t>(), 0);
  EXPECT_GT(t.at("totalMem").to_number<std::int64_t>(), 0);
  EXPECT_GE(t.at("nowUsers").to_number<std::int64_t>(), 0);
  EXPECT_EQ(t.size(), 27u) << a.body;
  for (const char* bad : {"0", "abc", "-1", "1.5"})
    EXPECT_EQ(S().Call("GET", std::string("/api/machines/") + bad + "/top", bob_).Msg(), "machineId错误") << bad;
  EXPECT_EQ(Top(4242).Msg(), "获取客户端错误: 机器不存在");
  EXPECT_EQ(S().Call("GET", "/api/machines/" + std::to_string(m) + "/top").Code(), 501);
}

// ------------------------------------------------------------------------------- SSH failures

class PrivateMachine : public Machines {
 protected:
  void SetUp() override {
    Machines::SetUp();
    if (IsSkipped()) return;
    QUILLON_REQUIRE_PRIVATE_SSHD();
  }
  std::uint64_t Register(PrivateSshd& sshd) {
    return NewMachine(Body("private", "127.0.0.1", sshd.Port(), env_.user, env_.password));
  }
};

// The server goes away under a cached connection and comes back: each request in between fails
// with its reason, and the first one after the return connects again.
TEST_F(PrivateMachine, TheNextRequestAfterARestartReconnects) {
  PrivateSshd sshd(env_, 10);
  sshd.Start();
  const std::uint64_t m = Register(sshd);
  const std::uint64_t s = NewScript(m, "hi", "echo hi");
  ASSERT_EQ(Run(m, s).Data().as_string(), "hi\n");
  auto cli = S().P().machines.Machines().GetCli(m);

  sshd.Stop();
  ASSERT_TRUE(machine_test::Eventually([&] { return !cli->Connected(); }));
  Answer down = Run(m, s);
  EXPECT_EQ(down.Code(), 400) << down.body;
  EXPECT_EQ(down.Msg().rfind("获取客户端错误: 连接 127.0.0.1:" + std::to_string(sshd.Port()) + " 失败", 0), 0u)
      << down.body;
  Answer topDown = Top(m);
  EXPECT_EQ(topDown.Code(), 400) << topDown.body;
  EXPECT_EQ(topDown.Msg().rfind("获取客户端错误: ", 0), 0u) << topDown.body;

  sshd.Start();
  Answer up = Run(m, s);
  EXPECT_EQ(up.Code(), 200) << up.body;
  EXPECT_EQ(up.Data().as_string(), "hi\n");
  EXPECT_EQ(Top(m).Code(), 200);

  // Restarted while connected: the very next request works on a new connection.
  cli = S().P().machines.Machines().GetCli(m);
  sshd.Stop();
  ASSERT_TRUE(machine_test::Eventually([&] { return !cli->Connected(); }));
  sshd.Start();
  Answer again = Run(m, s);
  EXPECT_EQ(again.Code(), 200) << again.body;
}

// sshd's session limit: the refused request names it, the sessions already open go on.
TEST_F(PrivateMachine, SessionLimitIsNamedAndTheConnectionStays) {
  PrivateSshd sshd(env_, 1);
  sshd.Start();
  const std::uint64_t m = Register(sshd);
  const std::uint64_t s = NewScript(m, "hi", "echo hi");
  ASSERT_EQ(Run(m, s).Data().as_string(), "hi\n");

  auto cli = S().P().machines.Machines().GetCli(m);
  auto terminal = cli->OpenTerminal({}, {});  // holds the one session sshd allows
  Answer refused = Run(m, s);
  EXPECT_EQ(refused.Code(), 400) << refused.body;
  EXPECT_EQ(refused.Msg().rfind("执行命令失败：", 0), 0u) << refused.body;
  EXPECT_TRUE(Contains(refused.Msg(), "MaxSessions")) << refused.body;
  Answer topRefused = Top(m);
  EXPECT_TRUE(Contains(topRefused.Msg(), "MaxSessions")) << topRefused.body;

  terminal->Write("echo still-$((2+3))\n");
  ASSERT_TRUE(machine_test::Eventually([&, out = std::string()]() mutable {
    out += terminal->TakeOutput();
    return Contains(out, "still-5");
  }));
  terminal->Close();
  ASSERT_TRUE(terminal->WaitFor(std::chrono::seconds(5)));
  ASSERT_TRUE(machine_test::Eventually([&] { return Run(m, s).Code() == 200; }));
  EXPECT_EQ(S().P().machines.Machines().GetCli(m), cli) << "the same connection throughout";
}

}  // namespace
