// The SFTP client of the shared connection, in a directory of its own under the test user's home.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "base/biz/biz_error.hpp"
#include "support/ssh_fixture.hpp"
#include "base/ssh/sftp.hpp"
#include "base/ssh/ssh_error.hpp"

namespace {

using namespace machine_test;

// The same size and seed give the same bytes, so a failure can be repeated. Each byte is the low
// eight bits of one generator draw.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Every test works in base_, a fresh remote directory, through two views of the same machine:
// sftp_ for the calls under test and cli_ for shell commands that prepare or cross-check the
// files.
class SftpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_SSH(e);
    env_ = e;
    std::filesystem::copy_file(env_.knownHosts, dir_.File("known_hosts"));
    ctx_ = ContextWith(dir_.File("known_hosts"), ssh::HostKeyPolicy::Strict);
    cli_ = std::make_unique<m::Cli>(MachineOf(1, env_), ctx_);
    sftp_ = cli_->GetSftpCli();
    // RealPath makes the path absolute, so SFTP calls and shell commands name the same directory.
    // The process id and the test name keep parallel runs and different tests apart.
    base_ = sftp_->RealPath(".") + "/sftp-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an interrupted run with the same process id may have left; Mkdir would fail on
    // an existing directory.
    cli_->Run("rm -rf '" + base_ + "'");
    sftp_->Mkdir(base_);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when cli_ is still null.
    if (cli_) cli_->Run("rm -rf '" + base_ + "'");
  }

  SshEnv env_;
  TempDir dir_;
  std::shared_ptr<m::SshContext> ctx_;
  std::unique_ptr<m::Cli> cli_;
  std::shared_ptr<ssh::SftpCli> sftp_;
  std::string base_;
};

TEST_F(SftpTest, WriteReadAndStatRoundTrip) {
  // The sizes cover the empty file, a single byte, both sides of the chunk boundary and a file of
  // many chunks: 3 * 1024 * 1024 + 17 = 3145745 bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, ssh::SftpCli::kChunk - 1, ssh::SftpCli::kChunk,
                           ssh::SftpCli::kChunk + 1, std::size_t{3} * 1024 * 1024 + 17}) {
    const std::string path = base_ + "/f" + std::to_string(size);
    const std::string data = RandomBytes(size, static_cast<unsigned>(size));
    sftp_->WriteFile(path, data);
    EXPECT_EQ(sftp_->Stat(path).size, size);
    EXPECT_TRUE(sftp_->Stat(path).IsRegular());
    std::string back;
    std::size_t chunks = 0, biggest = 0;
    // The view is copied into `back` during the callback, and the return value must be the total
    // of all pieces, 0 for the empty file.
    EXPECT_EQ(sftp_->ReadFile(path, [&](std::string_view c) {
      back.append(c);
      ++chunks;
      biggest = std::max(biggest, c.size());
    }), size);
    EXPECT_TRUE(back == data) << size;
    EXPECT_LE(biggest, ssh::SftpCli::kChunk);
    // The server's own view of the content.
    EXPECT_EQ(cli_->Run("wc -c < '" + path + "'"), std::to_string(size) + "\n");
  }
}

TEST_F(SftpTest, TruncatingWriteLeavesNoOldBytes) {
  const std::string path = base_ + "/t";
  // The first content is the longer one on purpose: without truncation the file would read "short"
  // followed by 99995 old 'a' bytes.
  sftp_->WriteFile(path, std::string(100000, 'a'));
  sftp_->WriteFile(path, "short");
  std::string back;
  sftp_->ReadFile(path, [&](std::string_view c) { back.append(c); });
  EXPECT_EQ(back, "short");
}

TEST_F(SftpTest, StreamingWriteFromASource) {
  const std::string path = base_ + "/stream";
  const std::string data = RandomBytes(500000, 7);
  std::size_t at = 0;
  // The source fills at most `cap` bytes and returns how many it wrote; 0 ends the file. With room
  // for 1000 bytes a call, 500 calls deliver the data, and the next finds data.size() - at equal
  // to 0 and returns 0.
  auto total = sftp_->WriteFile(path, [&](char* buf, std::size_t cap) {
    std::size_t n = std::min<std::size_t>(cap, std::min<std::size_t>(1000, data.size() - at));  // odd sizes
    std::copy_n(data.data() + at, n, buf);
    at += n;
    return n;
  });
  EXPECT_EQ(total, data.size());
  std::string back;
  sftp_->ReadFile(path, [&](std::string_view c) { back.append(c); });
  EXPECT_TRUE(back == data);
}

TEST_F(SftpTest, ListingHasAttributesAndNoDotEntries) {
  sftp_->Mkdir(base_ + "/sub");
  sftp_->WriteFile(base_ + "/a.txt", "12345");
  // The target is relative, so the link resolves to the a.txt beside it.
  cli_->Run("ln -s a.txt '" + base_ + "/link'");
  auto entries = sftp_->ReadDir(base_);
  std::map<std::string, ssh::SftpFileInfo> byName;
  for (auto& e : entries) byName[e.name] = e;
  // Counted before the operator[] lookups below, which would insert an empty entry for a missing
  // name and hide its absence.
  EXPECT_EQ(byName.size(), 3u);
  EXPECT_FALSE(byName.count("."));
  EXPECT_FALSE(byName.count(".."));
  EXPECT_TRUE(byName["sub"].IsDir());
  EXPECT_EQ(byName["a.txt"].size, 5u);
  EXPECT_TRUE(byName["a.txt"].IsRegular());
  EXPECT_TRUE(byName["link"].IsSymlink());  // listed as the link itself
  // Stat follows the link to a.txt, while Lstat describes the link itself.
  EXPECT_TRUE(sftp_->Stat(base_ + "/link").IsRegular());
  EXPECT_TRUE(sftp_->Lstat(base_ + "/link").IsSymlink());
}

TEST_F(SftpTest, LongListingReturnsEveryEntry) {
  cli_->Run("cd '" + base_ + "' && for i in $(seq 1 1500); do : > file-$i; done");
  // SFTP lets a server spread one listing over several replies, so a client that stopped after the
  // first could come back with fewer than 1500 entries.
  auto entries = sftp_->ReadDir(base_);
  EXPECT_EQ(entries.size(), 1500u);
}

TEST_F(SftpTest, OpenedDirectoryStatsAsDirectory) {
  // Opening a directory for reading succeeds on the server, so the open alone does not tell a
  // caller that it has no regular file; the attributes of the handle do.
  auto f = sftp_->Open(base_, ssh::open_flags::kRead);
  EXPECT_TRUE(f->Stat().IsDir());
  f->Close();
}

TEST_F(SftpTest, RenameRemoveAndDirectories) {
  sftp_->WriteFile(base_ + "/x", "x");
  sftp_->Rename(base_ + "/x", base_ + "/y");
  EXPECT_EQ(sftp_->Stat(base_ + "/y").size, 1u);
  sftp_->Mkdir(base_ + "/d");
  sftp_->WriteFile(base_ + "/d/inner", "i");
  try {
    sftp_->Rmdir(base_ + "/d");
    ADD_FAILURE() << "removed a non-empty directory";
  } catch (const ssh::SftpError& e) {
    // The server answers a non-empty directory with the general failure status, so the status
    // alone does not give the cause.
    EXPECT_EQ(e.Status(), ssh::sftp_status::kFailure) << e.what();
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  // The inner file goes first, since Rmdir only succeeds on an empty directory.
  sftp_->Remove(base_ + "/d/inner");
  sftp_->Rmdir(base_ + "/d");
  sftp_->Remove(base_ + "/y");
  EXPECT_TRUE(sftp_->ReadDir(base_).empty());
}

// The last case depends on the test account having no write access to /etc. Each case must raise
// an SftpError carrying the server's status, and after all of them the client must still be
// usable.
TEST_F(SftpTest, ServerStatusesAreReportedAndTheClientStaysUsable) {
  struct Case {
    std::function<void()> call;
    int status;
  } cases[] = {
      {[&] { sftp_->Stat(base_ + "/missing"); }, ssh::sftp_status::kNoSuchFile},
      {[&] { sftp_->Open(base_ + "/missing", ssh::open_flags::kRead); }, ssh::sftp_status::kNoSuchFile},
      {[&] { sftp_->ReadDir(base_ + "/missing"); }, ssh::sftp_status::kNoSuchFile},
      {[&] { sftp_->Remove(base_ + "/missing"); }, ssh::sftp_status::kNoSuchFile},
      {[&] { sftp_->WriteFile("/etc/quillon-denied", "x"); }, ssh::sftp_status::kPermissionDenied},
  };
  for (auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no failure for status " << c.status;
    } catch (const ssh::SftpError& e) {
      EXPECT_EQ(e.Status(), c.status) << e.what();
    }
  }
  EXPECT_TRUE(sftp_->Usable());
  EXPECT_EQ(cli_->GetSftpCli(), sftp_);  // the same client is handed out again
}

TEST_F(SftpTest, PathsWithNulAreRefused) {
  // The explicit length 12 keeps the NUL inside the string. Without it the path would end at
  // "/etc", which exists, and Stat would have nothing to refuse.
  EXPECT_THROW(sftp_->Stat(std::string("/etc\0/passwd", 12)), ssh::SshError);
}

TEST_F(SftpTest, ClosedClientFailsAndTheNextOneReconnects) {
  cli_->Close();
  EXPECT_FALSE(sftp_->Usable());
  EXPECT_THROW(sftp_->Stat(base_), ssh::SshError);
  auto again = cli_->GetSftpCli();
  // sftp_ still owns the old client, so the new one cannot have been given the same address and
  // the pointers prove two distinct objects.
  EXPECT_NE(again, sftp_);
  EXPECT_TRUE(again->Stat(base_).IsDir());
}

TEST(SftpConnect, UnreachableMachineIsABusinessError) {
  TempDir dir;
  auto ctx = ContextWith(dir.File("known_hosts"), ssh::HostKeyPolicy::AcceptNew);
  // Nothing is expected to listen on a port just reported free, so the connection fails without
  // any test sshd; that is why this test needs no fixture.
  m::Cli cli(MachineOf(5, "127.0.0.1", quillon_test::FreePort(), "nobody", "x"), ctx);
  try {
    cli.GetSftpCli();
    ADD_FAILURE() << "connected";
  } catch (const base::biz::BizError& e) {
    EXPECT_EQ(e.Code(), 400);
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(e.Error().rfind("连接ssh失败：", 0), 0u) << e.Error();
  }
}

}  // namespace
