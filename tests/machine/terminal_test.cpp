// Shells on pseudo-terminals over the shared connection: size, input, resize, flow control, exit.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "support/ssh_fixture.hpp"
#include "base/ssh/session.hpp"
#include "base/ssh/ssh_error.hpp"

namespace {

using namespace machine_test;

// Collects a terminal's output as the poll loop announces it.
class Screen {
 public:
  ~Screen() {
    // The session goes first: once it is destroyed, no callback touches this screen.
    std::shared_ptr<ssh::Session> s;
    {
      std::lock_guard lk(mu_);
      s = std::move(session_);
    }
  }
  ssh::SessionEvents Events() {
    return ssh::SessionEvents{
        .onOutput =
            [this] {
              std::lock_guard lk(mu_);
              ++notes_;
              if (session_) text_ += session_->TakeOutput();
              cv_.notify_all();
            },
        .onExit =
            [this](const ssh::ExitInfo& ex) {
              std::lock_guard lk(mu_);
              exit_ = ex;
              ++exits_;
              cv_.notify_all();
            },
    };
  }
  void Attach(std::shared_ptr<ssh::Session> s) {
    std::lock_guard lk(mu_);
    session_ = std::move(s);
    text_ += session_->TakeOutput();
  }
  bool WaitFor(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(10), int times = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      int n = 0;
      for (auto at = text_.find(needle); at != std::string::npos; at = text_.find(needle, at + 1)) ++n;
      return n >= times;
    });
  }
  std::optional<ssh::ExitInfo> WaitExit(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return exit_.has_value(); });
    return exit_;
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  int Exits() {
    std::lock_guard lk(mu_);
    return exits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<ssh::Session> session_;
  std::string text_;
  int notes_ = 0;
  int exits_ = 0;
  std::optional<ssh::ExitInfo> exit_;
};

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_SSH(e);
    env_ = e;
    std::filesystem::copy_file(env_.knownHosts, dir_.File("known_hosts"));
    ctx_ = ContextWith(dir_.File("known_hosts"), ssh::HostKeyPolicy::Strict, Options());
    cli_ = std::make_unique<m::Cli>(MachineOf(1, env_), ctx_);
  }
  virtual ssh::SshOptions Options() { return {}; }

  std::shared_ptr<ssh::Session> Open(Screen& screen, ssh::PtyOptions pty = {}) {
    auto s = cli_->OpenTerminal(pty, screen.Events());
    screen.Attach(s);
    return s;
  }

  SshEnv env_;
  TempDir dir_;
  std::shared_ptr<m::SshContext> ctx_;
  std::unique_ptr<m::Cli> cli_;
};

TEST_F(TerminalTest, DefaultSizeIsEightyByForty) {
  Screen screen;
  auto t = Open(screen);
  t->Write("stty size; echo END-$((6*7))\n");
  ASSERT_TRUE(screen.WaitFor("END-42")) << screen.Text();
  EXPECT_NE(screen.Text().find("40 80"), std::string::npos) << screen.Text();
}

TEST_F(TerminalTest, ResizeTakesEffectAndBadSizesAreIgnored) {
  Screen screen;
  auto t = Open(screen, ssh::PtyOptions{.term = "xterm", .cols = 100, .rows = 30});
  t->Resize(0, 50);   // ignored
  t->Resize(120, -1);  // ignored
  t->Resize(132, 50);
  t->Write("sleep 0.2; stty size; echo TERM=$TERM; echo DONE-$((1+1))\n");
  ASSERT_TRUE(screen.WaitFor("DONE-2")) << screen.Text();
  EXPECT_NE(screen.Text().find("50 132"), std::string::npos) << screen.Text();
  EXPECT_NE(screen.Text().find("TERM=xterm"), std::string::npos) << screen.Text();
}

TEST_F(TerminalTest, InputIsEchoedAndControlCharactersPass) {
  Screen screen;
  auto t = Open(screen);
  // Typed while cat runs (the terminal back in cooked mode), the line is echoed by the terminal.
  t->Write("echo READY; cat\n");
  ASSERT_TRUE(screen.WaitFor("READY\r\n")) << screen.Text();
  t->Write("typed-中文-line\n");
  // The terminal's echo of the typed line, then cat's copy of it.
  ASSERT_TRUE(screen.WaitFor("typed-中文-line\r\n", std::chrono::seconds(10), 2)) << screen.Text();
  t->Write(std::string(1, '\x03'));  // Ctrl-C ends cat (and drops input typed ahead)
  ASSERT_TRUE(screen.WaitFor("$ ", std::chrono::seconds(10), 2)) << screen.Text();
  t->Write("echo BACK-$((2+3))\n");
  ASSERT_TRUE(screen.WaitFor("BACK-5")) << screen.Text();
}

TEST_F(TerminalTest, ShellExitReportsStatusAndKeepsTheConnection) {
  Screen screen;
  auto t = Open(screen);
  t->Write("exit 3\n");
  auto ex = screen.WaitExit();
  ASSERT_TRUE(ex.has_value());
  ASSERT_TRUE(ex->status.has_value());
  EXPECT_EQ(*ex->status, 3);
  EXPECT_EQ(screen.Exits(), 1);
  EXPECT_THROW(t->Write("echo\n"), ssh::SshError);
  EXPECT_TRUE(cli_->Connected());
  EXPECT_EQ(cli_->Run("echo alive"), "alive\n");
}

TEST_F(TerminalTest, ClosingTheTerminalClosesOnlyItsChannel) {
  Screen a, b;
  auto ta = Open(a);
  auto tb = Open(b);
  ta->Close();
  auto ex = a.WaitExit();
  ASSERT_TRUE(ex.has_value());
  EXPECT_FALSE(ex->Success());
  tb->Write("echo B-$((3*3))\n");
  EXPECT_TRUE(b.WaitFor("B-9")) << b.Text();
  EXPECT_EQ(cli_->Run("echo alive"), "alive\n");
}

// Dropping a session waits for a callback in progress; none runs afterwards, so the objects the
// callbacks point at may go right after.
TEST_F(TerminalTest, NoCallbackRunsAfterTheSessionIsGone) {
  std::atomic<int> inside{0}, calls{0};
  std::atomic<bool> after{false}, lateCall{false};
  auto t = cli_->OpenTerminal({}, {.onOutput =
                                       [&] {
                                         ++calls;
                                         if (after) lateCall = true;
                                         ++inside;
                                         std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                         --inside;
                                       },
                                   .onExit = [&](const ssh::ExitInfo&) {
                                     if (after) lateCall = true;
                                   }});
  t->Write("while :; do echo tick; sleep 0.05; done\n");
  ASSERT_TRUE(Eventually([&] { return inside.load() == 1; }));
  t.reset();  // while a callback sleeps inside
  after = true;
  EXPECT_EQ(inside.load(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(lateCall.load());
  EXPECT_EQ(cli_->Run("echo alive"), "alive\n");
}

class TerminalFlowTest : public TerminalTest {
 protected:
  ssh::SshOptions Options() override {
    ssh::SshOptions o;
    o.terminalOutputLimit = 64 * 1024;
    return o;
  }
};

// A consumer that stops reading: the buffer stays within its bound, the remote side waits, and
// once the consumer reads again every byte arrives, in order.
TEST_F(TerminalFlowTest, SlowConsumerCostsBoundedMemoryAndLosesNothing) {
  auto t = cli_->OpenTerminal({}, {});
  t->Write("stty -echo -onlcr; seq 1 300000; echo FLOW-END\n");
  // Nobody takes output for a while: the buffer fills up to its limit and stops there.
  ASSERT_TRUE(Eventually([&] { return t->Buffered() >= 64 * 1024; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(t->Buffered(), 64u * 1024);
  std::string all;
  Eventually(
      [&] {
        all += t->TakeOutput();
        EXPECT_LE(t->Buffered(), 64u * 1024);
        return all.find("FLOW-END\n") != std::string::npos;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(2));
  std::string expected;
  for (int i = 1; i <= 300000; ++i) expected += std::to_string(i) + "\n";
  auto at = all.find("1\n2\n3\n");
  ASSERT_NE(at, std::string::npos) << all.substr(0, 200);
  auto end = all.find("FLOW-END\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_TRUE(all.substr(at, end - at) == expected) << "output lost or reordered";
}

}  // namespace
