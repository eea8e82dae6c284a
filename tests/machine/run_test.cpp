// Remote commands over the shared connection: exact output, exit status, concurrency.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "support/ssh_fixture.hpp"
#include "base/ssh/connection.hpp"
#include "base/ssh/session.hpp"
#include "base/ssh/sftp.hpp"
#include "base/ssh/ssh_error.hpp"

namespace {

using namespace machine_test;

// Each test gets its own Cli, built from a strict context over a private copy of known_hosts, so
// no test inherits another's connection or host-key state.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Declares `e` and returns from SetUp when no sshd is configured; gtest then skips the test
    // body too, so a null cli_ is not used there.
    QUILLON_REQUIRE_SSH(e);
    env_ = e;
    std::filesystem::copy_file(env_.knownHosts, dir_.File("known_hosts"));
    ctx_ = ContextWith(dir_.File("known_hosts"), ssh::HostKeyPolicy::Strict);
    cli_ = std::make_unique<m::Cli>(MachineOf(1, env_), ctx_);
  }

  SshEnv env_;
  TempDir dir_;
  std::shared_ptr<m::SshContext> ctx_;
  std::unique_ptr<m::Cli> cli_;
};

// The counter is an int because a char would wrap before reaching 256 and the loop would not end.
std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// Builds locally what `seq 1 n` prints: Seq(3) is "1\n2\n3\n".
std::string Seq(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
  return s;
}

TEST_F(RunTest, OutputComesBackByteForByte) {
  struct Case {
    std::string command;
    std::string expected;
  } cases[] = {
      {"true", ""},
      {"printf 'no newline'", "no newline"},
      // Every byte value, NUL and 0xff included.
      {"for i in $(seq 0 255); do printf \"\\\\$(printf %03o $i)\"; done", AllBytes()},
      {"printf '\\344\\270\\255\\346\\226\\207\\n'", "中文\n"},
      {"seq 1 200000", Seq(200000)},  // about 1.3 MB
      {"head -c 3000000 /dev/zero | tr '\\0' 'x'", std::string(3000000, 'x')},
      // Standard input is at its end at once: a command reading it does not hang.
      {"cat; wc -c; echo done", "0\ndone\n"},
  };
  for (const auto& c : cases) {
    std::string out = cli_->Run(c.command);
    // Lengths are compared first because they make a readable failure; the contents go through
    // EXPECT_TRUE so that a mismatch does not print megabytes.
    EXPECT_EQ(out.size(), c.expected.size()) << c.command;
    EXPECT_TRUE(out == c.expected) << c.command;
  }
}

TEST_F(RunTest, StandardErrorIsInterleavedInArrivalOrder) {
  // The sleeps space the writes out. Without them, a write to one stream could overtake an earlier
  // write to the other and the expected order would not be fixed.
  EXPECT_EQ(cli_->Run("echo one; sleep 0.2; echo two >&2; sleep 0.2; echo three; sleep 0.2; echo four >&2"),
            "one\ntwo\nthree\nfour\n");
}

TEST_F(RunTest, FailureNamesTheExitStatusOrSignal) {
  struct Case {
    std::string command;
    std::string text;
  } cases[] = {
      {"echo out; echo err >&2; exit 1", "远程命令以退出状态 1 结束"},
      {"exit 42", "远程命令以退出状态 42 结束"},
      {"kill -KILL $$", "远程命令被信号 KILL 终止"},
  };
  for (const auto& c : cases) {
    try {
      cli_->Run(c.command);
      ADD_FAILURE() << c.command << " succeeded";
    } catch (const ssh::SshError& e) {
      EXPECT_EQ(e.Code(), ssh::SshErrc::Command) << c.command;
      // The whole message is compared, so the first case also shows that the command's own "out"
      // and "err" are not part of it.
      EXPECT_EQ(std::string(e.what()), c.text) << c.command;
    }
  }
  // The connection is fine afterwards.
  EXPECT_EQ(cli_->Run("echo ok"), "ok\n");
}

TEST_F(RunTest, OutputBeyondTheLimitFailsAndTheConnectionStays) {
  ssh::SshOptions o;
  o.maxRunOutput = 100000;
  // The limit belongs to the context's options, so a lower one takes a second context and a second
  // Cli; the host-key file is the same.
  auto ctx = ContextWith(ctx_->knownHosts->Path(), ssh::HostKeyPolicy::Strict, o);
  m::Cli cli(MachineOf(2, env_), ctx);
  try {
    cli.Run("head -c 10000000 /dev/zero");
    ADD_FAILURE() << "no failure";
  } catch (const ssh::SshError& e) {
    EXPECT_EQ(e.Code(), ssh::SshErrc::OutputTooLarge);
    EXPECT_NE(std::string(e.what()).find("100000"), std::string::npos) << e.what();
  }
  // The 99999 bytes stay in the remote pipe and only six come back, so this checks that the same
  // Cli still runs commands after the failure.
  EXPECT_EQ(cli.Run("head -c 99999 /dev/zero | wc -c"), "99999\n");
}

TEST_F(RunTest, RunWithTimeoutEndsTheCommand) {
  try {
    // If the timeout were ignored, Run would return normally after 30 s and reach the ADD_FAILURE
    // below.
    cli_->Run("sleep 30", std::chrono::milliseconds(300));
    ADD_FAILURE() << "no timeout";
  } catch (const ssh::SshError& e) {
    EXPECT_EQ(e.Code(), ssh::SshErrc::Timeout);
  }
  EXPECT_EQ(cli_->Run("echo after"), "after\n");
}

// A long command holds its own session only: other requests on the same connection go on.
TEST_F(RunTest, LongCommandDoesNotBlockOtherRequests) {
  // The session is taken directly instead of through Run so that the test can hold it open and
  // close it while the command is still running.
  auto sleeper = cli_->GetSession(ssh::Session::Options{.outputLimit = 1 << 20, .backPressure = false});
  sleeper->Exec("sleep 20; echo late");
  // Written by the waiter thread and read by the test thread, hence atomic.
  std::atomic<bool> sleeperDone{false};
  std::thread waiter([&] {
    sleeper->Wait();
    sleeperDone = true;
  });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cli_->Run("echo " + std::to_string(i)), std::to_string(i) + "\n");
  auto sftp = cli_->GetSftpCli();
  EXPECT_FALSE(sftp->ReadDir("/").empty());
  EXPECT_FALSE(sleeperDone.load());  // all of the above happened while `sleep 20` ran
  // Close comes before join: it is what lets Wait return early, and otherwise the join would sit
  // out the rest of the 20 s.
  sleeper->Close();
  waiter.join();
  EXPECT_FALSE(sleeper->Exited()->Success());
  EXPECT_EQ(cli_->Run("echo still"), "still\n");
}

TEST_F(RunTest, ConcurrentRunsShareOneConnection) {
  constexpr int kThreads = 16;
  std::vector<std::future<std::string>> results;
  // launch::async gives each Run a thread of its own; deferred tasks would run one by one inside
  // get() and nothing would overlap.
  for (int i = 0; i < kThreads; ++i)
    results.push_back(std::async(std::launch::async, [this, i] { return cli_->Run("seq 1 " + std::to_string(1000 * (i + 1))); }));
  // Each command has a different length, from 1000 lines for i = 0 to 16000 for i = 15, so output
  // handed to the wrong caller shows as a mismatch.
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i].get(), Seq(1000 * (i + 1))) << i;
  EXPECT_TRUE(cli_->Connected());
}

}  // namespace
