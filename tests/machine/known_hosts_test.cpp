// Host keys against the known-hosts store: accept-new, strict, changed keys, concurrent first
// connections.
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "support/ssh_fixture.hpp"
#include "base/ssh/connection.hpp"
#include "base/ssh/ssh_error.hpp"
#include "server/machine/ssh_settings.hpp"

namespace {

using namespace machine_test;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

class KnownHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_SSH(e);
    env_ = e;
    path_ = dir_.File("known_hosts");
  }
  void Login(ssh::HostKeyPolicy policy) {
    auto ctx = ContextWith(path_, policy);
    m::TestConn(MachineOf(1, env_), *ctx);
  }

  SshEnv env_;
  TempDir dir_;
  std::string path_;
};

TEST_F(KnownHostsTest, AcceptNewRecordsTheKeyOnce) {
  Login(ssh::HostKeyPolicy::AcceptNew);
  auto lines = Lines(ReadFile(path_));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[" + env_.host + "]:" + std::to_string(env_.port) + " ", 0), 0u) << lines[0];
  // The recorded key is one the server really has.
  bool known = false;
  for (const auto& l : Lines(ReadFile(env_.knownHosts)))
    if (l.substr(l.find(' ')) == lines[0].substr(lines[0].find(' '))) known = true;
  EXPECT_TRUE(known) << lines[0];
  Login(ssh::HostKeyPolicy::AcceptNew);
  Login(ssh::HostKeyPolicy::Strict);  // now known, so strict admits it too
  EXPECT_EQ(Lines(ReadFile(path_)).size(), 1u);
}

TEST_F(KnownHostsTest, StrictRefusesAnUnknownHostAndWritesNothing) {
  WriteText(path_, "[192.0.2.1]:22 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n");
  const std::string before = ReadFile(path_);
  try {
    Login(ssh::HostKeyPolicy::Strict);
    ADD_FAILURE() << "strict admitted an unknown host";
  } catch (const ssh::SshError& e) {
    EXPECT_EQ(e.Code(), ssh::SshErrc::HostKeyUnknown);
    EXPECT_NE(std::string(e.what()).find("strict"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ReadFile(path_), before);
  // A missing file is unknown as well.
  std::filesystem::remove(path_);
  EXPECT_THROW(Login(ssh::HostKeyPolicy::Strict), ssh::SshError);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(KnownHostsTest, ChangedKeyFailsUnderEitherPolicy) {
  // The host recorded with keys of every type it offers, each replaced by a key of the same type
  // that the server does not have.
  TempDir keys;
  std::string text;
  for (const std::string type : {"ed25519", "ecdsa", "rsa"}) {
    const std::string f = keys.File(type);
    ASSERT_EQ(std::system(("ssh-keygen -q -t " + type + " -N '' -f '" + f + "'").c_str()), 0);
    std::istringstream pub(ReadFile(f + ".pub"));
    std::string alg, key;
    pub >> alg >> key;
    text += "[" + env_.host + "]:" + std::to_string(env_.port) + " " + alg + " " + key + "\n";
  }
  WriteText(path_, text);
  for (auto policy : {ssh::HostKeyPolicy::AcceptNew, ssh::HostKeyPolicy::Strict}) {
    try {
      Login(policy);
      ADD_FAILURE() << "a changed key was accepted";
    } catch (const ssh::SshError& e) {
      EXPECT_EQ(e.Code(), ssh::SshErrc::HostKeyChanged);
      EXPECT_NE(std::string(e.what()).find("主机密钥已改变"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(ReadFile(path_), text);  // never overwritten
}

TEST_F(KnownHostsTest, ConcurrentFirstConnectionsRecordOneEntryAndKeepOthers) {
  const std::string other = "[192.0.2.7]:2222 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
  WriteText(path_, other + "\n");
  auto ctx = ContextWith(path_, ssh::HostKeyPolicy::AcceptNew);
  std::vector<std::future<void>> logins;
  for (int i = 0; i < 12; ++i)
    logins.push_back(std::async(std::launch::async, [&] { m::TestConn(MachineOf(1, env_), *ctx); }));
  for (auto& f : logins) f.get();
  auto lines = Lines(ReadFile(path_));
  ASSERT_EQ(lines.size(), 2u) << ReadFile(path_);
  EXPECT_EQ(lines[0], other);
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

TEST(KnownHostsStore, ConcurrentAppendsLoseNothing) {
  TempDir dir;
  ssh::KnownHosts kh(dir.File("kh"), ssh::HostKeyPolicy::AcceptNew);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) kh.Append("[h" + std::to_string(t) + "]:" + std::to_string(i) + " ssh-ed25519 AAAA");
    });
  for (auto& t : threads) t.join();
  kh.Append("[h0]:0 ssh-ed25519 AAAA");  // a line already there is not added twice
  EXPECT_EQ(Lines(ReadFile(dir.File("kh"))).size(), 200u);
}

TEST(KnownHostsStore, UnwritableStoreIsAClearError) {
  ssh::KnownHosts kh("/nonexistent-dir/known_hosts", ssh::HostKeyPolicy::AcceptNew);
  try {
    kh.Append("[h]:1 ssh-ed25519 AAAA");
    ADD_FAILURE() << "wrote into a missing directory";
  } catch (const ssh::SshError& e) {
    EXPECT_EQ(e.Code(), ssh::SshErrc::HostKeyStore);
    EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/known_hosts"), std::string::npos) << e.what();
  }
}

TEST(KnownHostsStore, PolicyNames) {
  EXPECT_EQ(ssh::ParseHostKeyPolicy("accept-new"), ssh::HostKeyPolicy::AcceptNew);
  EXPECT_EQ(ssh::ParseHostKeyPolicy("strict"), ssh::HostKeyPolicy::Strict);
  EXPECT_THROW(ssh::ParseHostKeyPolicy("yes"), std::invalid_argument);
}

}  // namespace

namespace {

TEST(SshSettings, ContextFromTheConfiguration) {
  base::config::Ssh ssh;
  ssh.KnownHosts = "/etc/quillon/known_hosts";
  ssh.HostKeyPolicy = "strict";
  ssh.HandshakeTimeout = 4;
  ssh.RequestTimeout = 60;
  auto ctx = m::MakeSshContext(ssh);
  EXPECT_EQ(ctx->knownHosts->Path(), "/etc/quillon/known_hosts");
  EXPECT_EQ(ctx->knownHosts->Policy(), ssh::HostKeyPolicy::Strict);
  EXPECT_EQ(ctx->options.handshakeTimeout, std::chrono::seconds(4));
  EXPECT_EQ(ctx->options.requestTimeout, std::chrono::seconds(60));
  EXPECT_EQ(ctx->options.connectTimeout, std::chrono::seconds(5));
  EXPECT_FALSE(ctx->decryptPassword);
}

}  // namespace
