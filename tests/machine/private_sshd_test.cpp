// Behaviour that needs an sshd of the test's own: restarts and a low session limit.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>

#include "support/ssh_fixture.hpp"
#include "server/machine/cli_cache.hpp"
#include "base/ssh/session.hpp"
#include "base/ssh/sftp.hpp"
#include "base/ssh/ssh_error.hpp"

namespace {

using namespace machine_test;

class PrivateSshdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_SSH(e);
    QUILLON_REQUIRE_PRIVATE_SSHD();
    env_ = e;
  }
  std::unique_ptr<PrivateSshd> Start(int maxSessions) {
    auto sshd = std::make_unique<PrivateSshd>(env_, maxSessions);
    sshd->Start();
    WriteText(dir_.File("known_hosts"), sshd->KnownHostsLine() + "\n");
    ctx_ = ContextWith(dir_.File("known_hosts"), ssh::HostKeyPolicy::Strict);
    return sshd;
  }
  Machine Row(const PrivateSshd& sshd) { return MachineOf(9, "127.0.0.1", sshd.Port(), env_.user, env_.password); }

  SshEnv env_;
  TempDir dir_;
  std::shared_ptr<m::SshContext> ctx_;
  base::utils::PeriodicTasks tasks_;
};

// After the server restarts, the broken connection is noticed and never reused: the next
// request connects again.
TEST_F(PrivateSshdTest, ReconnectsAfterTheServerRestarts) {
  auto sshd = Start(10);
  m::CliCache cache(ctx_, tasks_, {}, [&](std::uint64_t) -> std::optional<Machine> { return Row(*sshd); });
  auto cli = cache.GetCli(9);
  EXPECT_EQ(cli->Run("echo before"), "before\n");
  auto sftp = cli->GetSftpCli();
  std::promise<ssh::ExitInfo> exited;
  auto terminal = cli->OpenTerminal({}, {.onOutput = {}, .onExit = [&](const ssh::ExitInfo& ex) { exited.set_value(ex); }});

  sshd->Stop();
  // The terminal hears that its connection is gone.
  auto fut = exited.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(fut.get().error.empty());
  ASSERT_TRUE(Eventually([&] { return !cli->Connected(); }));
  EXPECT_FALSE(sftp->Usable());
  EXPECT_THROW(cli->Run("echo down"), ssh::SshError);  // the server is down: no connection

  sshd->Start();
  // The same client, from the cache, reconnects on the next request.
  EXPECT_EQ(cache.GetCli(9), cli);
  EXPECT_EQ(cli->Run("echo after"), "after\n");
  auto sftp2 = cli->GetSftpCli();
  EXPECT_NE(sftp2, sftp);
  EXPECT_FALSE(sftp2->ReadDir("/").empty());
  EXPECT_THROW(sftp->ReadDir("/"), ssh::SshError);  // the old client stays dead
}

// The server's session limit fails the new session with a message naming it, and the sessions
// already open go on.
TEST_F(PrivateSshdTest, SessionLimitIsNamedAndOpenSessionsGoOn) {
  auto sshd = Start(2);
  m::Cli cli(Row(*sshd), ctx_);
  auto a = cli.OpenTerminal({}, {});
  auto b = cli.OpenTerminal({}, {});
  try {
    cli.Run("echo third");
    ADD_FAILURE() << "a third session was opened";
  } catch (const ssh::SshError& e) {
    EXPECT_EQ(e.Code(), ssh::SshErrc::SessionRefused);
    EXPECT_NE(std::string(e.what()).find("MaxSessions"), std::string::npos) << e.what();
  }
  try {
    cli.GetSftpCli();
    ADD_FAILURE() << "an SFTP session beyond the limit was opened";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("获取sftp client失败："), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("MaxSessions"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(cli.Connected());
  a->Write("echo A-$((5*5))\n");
  ASSERT_TRUE(Eventually([&, out = std::string()]() mutable {
    out += a->TakeOutput();
    return out.find("A-25") != std::string::npos;
  }));
  // A slot freed by a closed session is usable again: the server saw our close.
  b->Close();
  ASSERT_TRUE(b->WaitFor(std::chrono::seconds(5)));
  ASSERT_TRUE(Eventually([&] {
    try {
      return cli.Run("echo freed") == "freed\n";
    } catch (const ssh::SshError&) {
      return false;
    }
  }));
  // Sessions that end one after another never pile up on the server.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cli.Run("echo " + std::to_string(i)), std::to_string(i) + "\n");
  }
}

// A server that stops answering: every kind of request gives up at the request deadline, and
// the connection is not reused; the next request connects anew.
TEST_F(PrivateSshdTest, UnansweredRequestsEndAtTheDeadline) {
  auto sshd = Start(10);
  ssh::SshOptions o;
  o.requestTimeout = std::chrono::seconds(1);
  auto ctx = ContextWith(dir_.File("known_hosts"), ssh::HostKeyPolicy::Strict, o);
  m::Cli cli(Row(*sshd), ctx);
  struct Case {
    const char* name;
    std::function<void()> request;
  } cases[] = {
      // One SFTP call: blocking under the connection's lock, ended by the poll loop's watchdog.
      {"sftp", [&] { cli.GetSftpCli()->Stat("/"); }},
      // A session and its command: waited for without the lock, ended by the waiter itself.
      {"run", [&] { cli.Run("echo hi"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cli.Run("true");
    auto sftp = cli.GetSftpCli();  // started while the server still answers
    sshd->Freeze(true);
    try {
      c.request();
      ADD_FAILURE() << "a request to a frozen server succeeded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find("超时"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(Eventually([&] { return !cli.Connected(); }));
    sshd->Freeze(false);
    EXPECT_EQ(cli.Run("echo again"), "again\n");  // a new connection
  }
}

}  // namespace
