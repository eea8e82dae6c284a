// The machines' client cache: builds outside the lock, shared builds, eviction rules, Close.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "support/log_capture.hpp"
#include "support/ssh_fixture.hpp"
#include "server/machine/cli_cache.hpp"
#include "base/ssh/session.hpp"
#include "base/ssh/ssh_error.hpp"

namespace {

using namespace machine_test;
using std::chrono::milliseconds;

class CliCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_SSH(e);
    env_ = e;
    std::filesystem::copy_file(env_.knownHosts, dir_.File("known_hosts"));
  }
  std::shared_ptr<m::SshContext> Context(ssh::SshOptions o = {}) {
    return ContextWith(dir_.File("known_hosts"), ssh::HostKeyPolicy::AcceptNew, o);
  }
  m::MachineLoader Loader(std::map<std::uint64_t, Machine> rows, std::atomic<int>* calls = nullptr) {
    return [rows = std::move(rows), calls](std::uint64_t id) -> std::optional<Machine> {
      if (calls) ++*calls;
      auto it = rows.find(id);
      if (it == rows.end()) return std::nullopt;
      return it->second;
    };
  }

  SshEnv env_;
  TempDir dir_;
  base::utils::PeriodicTasks tasks_;  // the janitors
};

TEST_F(CliCacheTest, MissingRowFailsAndCachesNothing) {
  m::CliCache cache(Context(), tasks_, {}, Loader({}));
  try {
    cache.GetCli(7);
    ADD_FAILURE() << "got a client";
  } catch (const ssh::SshError& e) {
    EXPECT_EQ(std::string(e.what()), "机器不存在");
  }
  EXPECT_EQ(cache.Count(), 0u);
}

TEST_F(CliCacheTest, FailedLoginCachesNothingAndTheNextCallTriesAgain) {
  std::atomic<int> calls{0};
  auto bad = MachineOf(3, env_);
  bad.Password = "wrong-password";
  m::CliCache cache(Context(), tasks_, {}, Loader({{3, bad}}, &calls));
  for (int i = 0; i < 2; ++i) {
    try {
      cache.GetCli(3);
      ADD_FAILURE() << "logged in with a wrong password";
    } catch (const ssh::SshError& e) {
      EXPECT_EQ(e.Code(), ssh::SshErrc::Auth) << e.what();
      EXPECT_EQ(std::string(e.what()).find("wrong-password"), std::string::npos);  // no secret in texts
    }
  }
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(cache.Count(), 0u);
}

TEST_F(CliCacheTest, LookupsShareOneClientAndLogTheDial) {
  quillon_test::LogCapture log;
  std::atomic<int> calls{0};
  m::CliCache cache(Context(), tasks_, {}, Loader({{1, MachineOf(1, env_)}}, &calls));
  std::vector<std::future<std::shared_ptr<m::Cli>>> got;
  for (int i = 0; i < 8; ++i) got.push_back(std::async(std::launch::async, [&] { return cache.GetCli(1); }));
  auto first = got[0].get();
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].get(), first);
  EXPECT_EQ(calls.load(), 1);  // one build, whoever came first
  EXPECT_NE(log.Text().find("机器连接：" + env_.host + ":" + std::to_string(env_.port)), std::string::npos);
  EXPECT_EQ(first->Run("echo shared"), "shared\n");
}

TEST_F(CliCacheTest, PasswordIsDecryptedForRowsOnly) {
  auto ctx = Context();
  ctx->decryptPassword = [](const std::string& stored) {
    if (stored.rfind("enc:", 0) != 0) return stored;  // legacy clear text
    return std::string(stored.rbegin(), stored.rend() - 4);
  };
  auto row = MachineOf(1, env_);
  row.Password = "enc:" + std::string(env_.password.rbegin(), env_.password.rend());
  m::CliCache cache(ctx, tasks_, {}, Loader({{1, row}}));
  EXPECT_EQ(cache.GetCli(1)->Run("echo decrypted"), "decrypted\n");
  cache.TestConn(MachineOf(2, env_));  // the form's password is used as given
}

// One machine whose SSH handshake never happens does not stall any other machine.
TEST_F(CliCacheTest, StalledHandshakeBlocksOnlyItsOwnMachine) {
  SilentListener silent;
  ssh::SshOptions o;
  o.handshakeTimeout = std::chrono::seconds(3);
  std::atomic<int> stalledLoads{0};
  auto stalled = MachineOf(2, "127.0.0.1", silent.Port(), env_.user, env_.password);
  m::CliCache cache(Context(o), tasks_, {}, [&](std::uint64_t id) -> std::optional<Machine> {
    if (id == 2) {
      ++stalledLoads;
      return stalled;
    }
    return MachineOf(1, env_);
  });
  std::atomic<bool> stalledDone{false};
  auto first = std::async(std::launch::async, [&] {
    try {
      cache.GetCli(2);
    } catch (...) {
      stalledDone = true;
      throw;
    }
    stalledDone = true;
  });
  // A second request for the stalled machine joins the same build.
  auto second = std::async(std::launch::async, [&] { cache.GetCli(2); });
  ASSERT_TRUE(Eventually([&] { return silent.Accepted() >= 1; }));
  // The healthy machine answers while the stalled one is still in its handshake.
  auto healthy = cache.GetCli(1);
  EXPECT_EQ(healthy->Run("echo healthy"), "healthy\n");
  EXPECT_FALSE(stalledDone.load());
  for (auto* f : {&first, &second}) {
    try {
      f->get();
      ADD_FAILURE() << "the stalled machine connected";
    } catch (const ssh::SshError& e) {
      EXPECT_EQ(e.Code(), ssh::SshErrc::Timeout) << e.what();
      EXPECT_NE(std::string(e.what()).find("握手超时"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(stalledLoads.load(), 1);
  EXPECT_EQ(silent.Accepted(), 1);  // one dial for both requests
  EXPECT_EQ(cache.Count(), 1u);
}

TEST_F(CliCacheTest, IdleClientExpiresAndIsClosed) {
  quillon_test::LogCapture log;
  m::CliCache cache(Context(), tasks_, {.expiration = milliseconds(200), .cleanupInterval = milliseconds(50)},
                    Loader({{4, MachineOf(4, env_)}}));
  auto cli = cache.GetCli(4);
  ASSERT_TRUE(cli->Connected());
  ASSERT_TRUE(Eventually([&] { return cache.Count() == 0; }));
  EXPECT_TRUE(Eventually([&] { return !cli->Connected(); }));  // closed just after leaving the map
  EXPECT_NE(log.Text().find("删除机器连接缓存 id: 4"), std::string::npos) << log.Text();
  EXPECT_THROW(cli->Run("true"), ssh::SshError);  // retired: the cache owns the lifetime
  auto again = cache.GetCli(4);                 // the next use connects again
  EXPECT_NE(again, cli);
  EXPECT_EQ(again->Run("echo new"), "new\n");
}

// An open session pins its machine's entry; the lifetime counts from the last use after it.
TEST_F(CliCacheTest, OpenSessionKeepsTheConnection) {
  m::CliCache cache(Context(), tasks_, {.expiration = milliseconds(300), .cleanupInterval = milliseconds(50)},
                    Loader({{5, MachineOf(5, env_)}}));
  auto cli = cache.GetCli(5);
  auto terminal = cli->OpenTerminal({}, {});
  std::this_thread::sleep_for(milliseconds(900));  // three lifetimes without a lookup
  EXPECT_EQ(cache.Count(), 1u);
  terminal->Write("echo pinned-$((4*4))\n");
  ASSERT_TRUE(Eventually([&] { return terminal->TakeOutput().find("pinned-16") != std::string::npos; }));
  terminal->Close();
  // Closed: now the entry goes after one idle lifetime.
  ASSERT_TRUE(Eventually([&] { return cache.Count() == 0; }));
  EXPECT_TRUE(Eventually([&] { return !cli->Connected(); }));  // closed just after leaving the map
}

TEST_F(CliCacheTest, CloseOfAnIdEndsItsSessionsAtOnce) {
  quillon_test::LogCapture log;
  m::CliCache cache(Context(), tasks_, {}, Loader({{6, MachineOf(6, env_)}}));
  auto cli = cache.GetCli(6);
  std::promise<ssh::ExitInfo> exited;
  auto terminal = cli->OpenTerminal({}, {.onOutput = {}, .onExit = [&](const ssh::ExitInfo& ex) { exited.set_value(ex); }});
  cache.Close(6);
  auto fut = exited.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(fut.get().error.empty());
  EXPECT_EQ(cache.Count(), 0u);
  EXPECT_NE(log.Text().find("删除机器连接缓存 id: 6"), std::string::npos);
  cache.Close(6);  // nothing there: nothing happens
  EXPECT_NE(cache.GetCli(6), cli);
}

TEST_F(CliCacheTest, CloseDuringABuildCachesNothing) {
  SilentListener silent;
  ssh::SshOptions o;
  o.handshakeTimeout = milliseconds(1500);
  m::CliCache cache(Context(o), tasks_, {}, [&](std::uint64_t) -> std::optional<Machine> {
    return MachineOf(8, "127.0.0.1", silent.Port(), env_.user, env_.password);
  });
  auto building = std::async(std::launch::async, [&] { cache.GetCli(8); });
  ASSERT_TRUE(Eventually([&] { return silent.Accepted() >= 1; }));
  cache.Close(8);
  EXPECT_THROW(building.get(), ssh::SshError);
  EXPECT_EQ(cache.Count(), 0u);
}

TEST_F(CliCacheTest, TestConnLeavesNoConnectionOpen) {
  m::CliCache cache(Context(), tasks_, {}, Loader({}));
  const int before = OpenSockets();
  cache.TestConn(MachineOf(1, env_));
  EXPECT_EQ(OpenSockets(), before);
  auto bad = MachineOf(1, env_);
  bad.Password = "wrong";
  EXPECT_THROW(cache.TestConn(bad), ssh::SshError);
  EXPECT_EQ(OpenSockets(), before);
  EXPECT_THROW(cache.TestConn(MachineOf(1, "127.0.0.1", quillon_test::FreePort(), "u", "p")), ssh::SshError);
  EXPECT_EQ(OpenSockets(), before);
  EXPECT_EQ(cache.Count(), 0u);
}

TEST_F(CliCacheTest, DestructionClosesEverything) {
  const int before = OpenSockets();
  std::shared_ptr<m::Cli> kept;
  {
    m::CliCache cache(Context(), tasks_, {}, Loader({{1, MachineOf(1, env_)}, {2, MachineOf(2, env_)}}));
    kept = cache.GetCli(1);
    cache.GetCli(2)->Run("true");
    EXPECT_GT(OpenSockets(), before);
  }
  EXPECT_EQ(OpenSockets(), before);
  EXPECT_THROW(kept->Run("true"), ssh::SshError);
}

}  // namespace
