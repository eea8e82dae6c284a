// Machine edits that keep the stored password (keepPassword), against the real console and the
// test sshd, whose login needs that password.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/utils/secret.hpp"
#include "support/ssh_fixture.hpp"
#include "server/machine/cli.hpp"
#include "support/console_fixture.hpp"

namespace {

using login_test::Answer;
using machine_test::SshEnv;

struct KeepTag {
  static constexpr const char* kSchemaPrefix = "quillon_t_mkeep";
  static void Configure(base::config::Config& c) { login_test::UseKnownHostsCopy(c, "keep_password", "accept-new"); }
};

class MachineKeepPassword : public login_test::ConsoleTest<KeepTag> {
 protected:
  void SetUp() override {
    login_test::ConsoleTest<KeepTag>::SetUp();
    if (IsSkipped()) return;
    QUILLON_REQUIRE_SSH(e);
    env_ = e;
    for (std::uint64_t id = 1; id <= 16; ++id) S().P().machines.Clients().Close(id);
    // An account of its own: the process-wide count of failed connection tests is per account.
    const std::uint64_t account = 930001;
    S().Sql("INSERT INTO t_sys_account (id, username, password, status, create_time, update_time) "
            "VALUES (?, 'keeper', 'unused', 1, NOW(), NOW())",
            {account});
    token_ = S().SignedIn(account, "keeper", {"machine:save"});
  }
  Answer Save(const boost::json::object& body) {
    return S().Call("POST", "/api/machines", token_, boost::json::serialize(body));
  }
  std::string Stored(std::uint64_t id) {
    return S().Sql("SELECT password FROM t_machine WHERE id = ?", {id}).rows.at(0).at(0).value_or("");
  }
  std::string Name(std::uint64_t id) {
    return S().Sql("SELECT name FROM t_machine WHERE id = ?", {id}).rows.at(0).at(0).value_or("");
  }
  boost::json::object Body(const std::string& name, std::uint64_t id) const {
    boost::json::object o{{"name", name}, {"ip", env_.host}, {"port", env_.port}, {"username", env_.user}};
    if (id) o["id"] = id;
    return o;
  }

  SshEnv env_;
  std::string token_;
};

TEST_F(MachineKeepPassword, TheStoredPasswordIsKeptAndLogsInOnlyWhenAsked) {
  auto created = Body("m", 0);
  created["password"] = env_.password;
  ASSERT_EQ(Save(created).Code(), 200);
  const std::uint64_t id = std::stoull(S().Sql("SELECT id FROM t_machine WHERE name = 'm'").rows.at(0).at(0).value());
  const std::string sealed = Stored(id);
  const std::string otherHost = env_.host == "localhost" ? "127.0.0.1" : "localhost";  // the same sshd
  auto edit = [&](const std::function<void(boost::json::object&)>& change) {
    auto b = Body("edited", id);
    b["keepPassword"] = true;
    change(b);
    return b;
  };
  struct Case {
    const char* name;
    boost::json::object body;
    std::string msg;       // empty: the save succeeds
    bool keepsSealedText;  // the stored text is the very one from before
  } cases[] = {
      {"keep: the test login uses the stored password, which stays", edit([](auto&) {}), "", true},
      {"keep, an empty password", edit([](auto& b) { b["password"] = ""; }), "", true},
      {"keep with a wrong new password: the new one is what logs in",
       edit([](auto& b) { b["password"] = "not-the-password"; }), "该机器无法连接", true},
      {"keep with the password given again", edit([&](auto& b) { b["password"] = env_.password; }), "", false},
      {"keep without an id", edit([](auto& b) { b.erase("id"); }), "保留密码时id不能为空", true},
      {"keep with an id without a machine", edit([&](auto& b) { b["id"] = id + 1000; }), "该机器不存在", true},
      {"keep, another address: the password goes nowhere else", edit([&](auto& b) { b["ip"] = otherHost; }),
       "机器地址已修改, 请重新输入密码", true},
      {"keep, another port", edit([](auto& b) { b["port"] = 1; }), "机器地址已修改, 请重新输入密码", true},
      {"keep, another user name: the same server", edit([](auto& b) { b["username"] = "nobody-here"; }),
       "该机器无法连接", true},
      {"no keep, no password: as always", edit([](auto& b) { b.erase("keepPassword"); }),
       "Key: 'MachineForm.Password' Error:Field validation for 'Password' failed on the 'required' tag", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    S().Sql("UPDATE t_machine SET name = 'm' WHERE id = ?", {id});
    const std::string before = Stored(id);
    Answer a = Save(c.body);
    if (c.msg.empty()) {
      ASSERT_EQ(a.Code(), 200) << a.body;
      EXPECT_EQ(Name(id), "edited");
    } else {
      EXPECT_EQ(a.Code(), 400) << a.body;
      EXPECT_EQ(a.Msg(), c.msg) << a.body;
      EXPECT_EQ(Name(id), "m") << "nothing saved";
    }
    EXPECT_EQ(Stored(id) == before, c.keepsSealedText);
    EXPECT_EQ(S().P().secrets.Open(Stored(id)), env_.password);
    EXPECT_EQ(a.body.find(env_.password), std::string::npos);
  }
  EXPECT_NE(Stored(id), sealed) << "the one save with the password sealed it anew";
  // The machine's client logs in with what is stored.
  auto cli = S().P().machines.Machines().GetCli(id);
  EXPECT_TRUE(cli->Connected());

  // A row from before sealing keeps its password and is sealed on the way.
  const std::uint64_t legacy =
      S().Sql("INSERT INTO t_machine (name, ip, port, username, password) VALUES ('legacy', ?, ?, ?, ?)",
              {otherHost, env_.port, env_.user, env_.password})
          .lastInsertId;
  auto b = Body("legacy2", legacy);
  b["ip"] = otherHost;
  b["keepPassword"] = true;
  Answer kept = Save(b);
  ASSERT_EQ(kept.Code(), 200) << kept.body;
  EXPECT_TRUE(base::utils::SecretBox::IsSealed(Stored(legacy)));
  EXPECT_EQ(S().P().secrets.Open(Stored(legacy)), env_.password);
  EXPECT_EQ(S().LogText().find(env_.password), std::string::npos) << "no password in the log";
}

}  // namespace
