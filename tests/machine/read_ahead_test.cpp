// Reading a file with several chunk requests in flight: the bytes in order whatever the buffer,
// a file shorter than expected, and a file closed half-read leaving the SFTP client sound.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/ssh_fixture.hpp"
#include "base/ssh/sftp.hpp"

namespace {

using namespace machine_test;

class ReadAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE_SSH(e);
    std::filesystem::copy_file(e.knownHosts, dir_.File("known_hosts"));
    cli_ = std::make_unique<m::Cli>(MachineOf(1, e), ContextWith(dir_.File("known_hosts"), ssh::HostKeyPolicy::Strict));
    sftp_ = cli_->GetSftpCli();
    path_ = sftp_->RealPath(".") + "/read-ahead-" + std::to_string(::getpid());
    std::mt19937 rng(5);
    data_.resize(5 * ssh::SftpCli::kChunk + 1234);
    for (auto& c : data_) c = static_cast<char>(rng());
    sftp_->WriteFile(path_, data_);
  }
  void TearDown() override {
    if (sftp_) sftp_->Remove(path_);
  }

  // The whole file through ReadAhead with buffers of `n` bytes.
  std::string ReadAll(std::size_t n, std::size_t depth, std::uint64_t end) {
    auto f = sftp_->Open(path_, ssh::open_flags::kRead);
    std::string out, buf(n, '\0');
    for (;;) {
      std::size_t k = f->ReadAhead(buf.data(), buf.size(), depth, end);
      if (k == 0) break;
      out.append(buf.data(), k);
    }
    f->Close();
    return out;
  }

  TempDir dir_;
  std::unique_ptr<m::Cli> cli_;
  std::shared_ptr<ssh::SftpCli> sftp_;
  std::string path_;
  std::string data_;
};

TEST_F(ReadAheadTest, BytesComeInOrderWhateverTheBufferAndDepth) {
  for (std::size_t n : {std::size_t{1} << 20, std::size_t{100000}, std::size_t{65536}, ssh::SftpCli::kChunk, std::size_t{1000}}) {
    for (std::size_t depth : {std::size_t{1}, std::size_t{4}, std::size_t{16}}) {
      EXPECT_TRUE(ReadAll(n, depth, data_.size()) == data_) << n << " " << depth;
    }
  }
  // A bound below the size stops there; one past it ends where the file ends.
  EXPECT_TRUE(ReadAll(65536, 8, 100000) == data_.substr(0, 100000));
  EXPECT_TRUE(ReadAll(65536, 8, data_.size() + 10 * ssh::SftpCli::kChunk) == data_);
}

TEST_F(ReadAheadTest, AFileClosedHalfReadLeavesTheClientSound) {
  for (int round = 0; round < 3; ++round) {
    auto f = sftp_->Open(path_, ssh::open_flags::kRead);
    char buf[ssh::SftpCli::kChunk];
    ASSERT_EQ(f->ReadAhead(buf, sizeof buf, 16, data_.size()), ssh::SftpCli::kChunk);
    f->Close();  // requests still in flight
  }
  EXPECT_EQ(sftp_->Stat(path_).size, data_.size());
  EXPECT_TRUE(ReadAll(65536, 16, data_.size()) == data_);
  std::string plain;
  sftp_->ReadFile(path_, [&](std::string_view c) { plain.append(c); });
  EXPECT_TRUE(plain == data_);
}

}  // namespace
