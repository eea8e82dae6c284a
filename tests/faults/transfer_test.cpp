// Machine file transfers that break off: a client that goes away mid-download or mid-upload
// leaves no SFTP handle open on the machine and no temporary file in the console; a temporary
// directory that fills up while an upload's body spills answers a clear 5xx and leaves nothing
// half-written. The machine is a private sshd whose user is the test sshd's.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <iostream>

#include "faults/fault_fixture.hpp"

namespace fault_test {
namespace {

class Transfers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    db_ = ConsoleDb::Get(why);
    if (!db_) GTEST_SKIP() << why;
    QUILLON_REQUIRE_SSH(env);
    QUILLON_REQUIRE_PRIVATE_SSHD();
    env_ = env;
    sshd_ = std::make_unique<machine_test::PrivateSshd>(env_, 64);
    sshd_->Start();
    // The machine's side: a directory of the machine user's own.
    passwd* pw = ::getpwnam(env_.user.c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::chown(remote_.c_str(), pw->pw_uid, pw->pw_gid), 0);
    ::chmod(remote_.c_str(), 0755);
  }
  void TearDown() override {
    console_.reset();
    sshd_.reset();
    ::umount2(temp_.c_str(), MNT_DETACH);  // a test may have mounted a small file system there
  }
  void StartConsole() {
    console_ = std::make_unique<Console>(*db_, ConsoleSettings{.settings = {"server.temp-dir=" + temp_}});
    machine_ = console_->AddMachine(sshd_->Port(), env_.user, env_.password);
    entry_ = console_->AddFileEntry(machine_, remote_);
  }
  std::string Files() const {
    return "/api/machines/" + std::to_string(machine_) + "/files/" + std::to_string(entry_);
  }
  // A multipart upload sent over a raw connection; the status line and body of its answer.
  std::string Upload(const std::string& name, std::size_t size, std::string* body) {
    const std::string b = MultipartBody("fault-boundary", remote_, name, size);
    int s = ConnectLoopback(console_->Port(), 30000);
    EXPECT_GE(s, 0);
    SendAll(s, "POST " + Files() + "/upload HTTP/1.1\r\nHost: t\r\nAuthorization: " + console_->Token() +
                   "\r\nContent-Type: multipart/form-data; boundary=fault-boundary\r\nContent-Length: " +
                   std::to_string(b.size()) + "\r\n\r\n");
    // The server may answer (and stop reading) before the body is all sent.
    std::thread sender([s, &b] { SendAll(s, b); });
    std::string status = ReadAnswer(s, body);
    ::shutdown(s, SHUT_RDWR);
    sender.join();
    ::close(s);
    return status;
  }
  bool TempDirEmpty() const { return std::filesystem::is_empty(temp_); }
  std::uint64_t FreeBlocks() const {
    struct statvfs now {};
    ::statvfs(temp_.c_str(), &now);
    return now.f_bfree;
  }
  std::uint64_t RemoteSize(const std::string& name) const {
    std::error_code ec;
    auto n = std::filesystem::file_size(remote_ + "/" + name, ec);
    return ec ? 0 : n;
  }

  ConsoleDb* db_ = nullptr;
  machine_test::SshEnv env_;
  std::unique_ptr<machine_test::PrivateSshd> sshd_;
  std::unique_ptr<Console> console_;
  quillon_test::TempDir remoteDir_ = FaultDir("remote"), tempDir_ = FaultDir("spill");
  const std::string remote_ = remoteDir_.path(), temp_ = tempDir_.path();
  std::uint64_t machine_ = 0, entry_ = 0;
};

TEST_F(Transfers, AClientGoneMidDownloadLeavesNoSftpHandleOpen) {
  StartConsole();
  const std::string file = remote_ + "/big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, 'd');
    for (int i = 0; i < 64; ++i) out << block;
  }
  ::chmod(file.c_str(), 0644);
  int aborted = 0, heldDuring = 0;
  for (int round = 0; round < 3; ++round) {
    struct Ctx {
      std::size_t got = 0;
      int held = 0;
      std::string file;
    } ctx{0, 0, file};
    CURL* c = curl_easy_init();
    std::string url =
        "http://127.0.0.1:" + std::to_string(console_->Port()) + Files() + "/read?type=1&path=" + UrlEncode(file);
    curl_slist* h = curl_slist_append(nullptr, ("Authorization: " + console_->Token()).c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t n, void* u) -> std::size_t {
      auto* x = static_cast<Ctx*>(u);
      x->got += size * n;
      if (x->got < (2u << 20)) return size * n;
      x->held = ProcessesHolding(x->file);  // the machine has the file open while it streams
      return 0;                             // and the client goes away
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    if (rc == CURLE_WRITE_ERROR) ++aborted;
    heldDuring += ctx.held > 0;
    EXPECT_TRUE(Eventually([&] { return ProcessesHolding(file) == 0; }, 10s)) << "an SFTP handle stayed open";
  }
  EXPECT_EQ(aborted, 3);
  EXPECT_EQ(heldDuring, 3) << "the observable (a descriptor of the file on the machine) was never seen";
  // The connection is fine afterwards: a whole download.
  std::string whole;
  {
    std::string body;
    int s = ConnectLoopback(console_->Port(), 30000);
    SendAll(s, "GET " + Files() + "/read?type=1&path=" + UrlEncode(file) + " HTTP/1.1\r\nHost: t\r\nAuthorization: " +
                   console_->Token() + "\r\n\r\n");
    EXPECT_EQ(ReadAnswer(s, &body), "HTTP/1.1 200 OK");
    ::close(s);
    EXPECT_EQ(body.size(), 64u << 20);
  }
  EXPECT_TRUE(Eventually([&] { return ProcessesHolding(file) == 0; }, 10s));
  std::cout << "[ figures  ] downloads broken off: " << aborted << " at 2 MiB of 64 MiB, handles left open: 0\n";
}

TEST_F(Transfers, AClientGoneMidUploadLeavesNoTemporaryFile) {
  StartConsole();
  const std::string b = MultipartBody("fault-boundary", remote_, "half.bin", 8u << 20);
  for (int round = 0; round < 3; ++round) {
    int s = ConnectLoopback(console_->Port());
    ASSERT_GE(s, 0);
    SendAll(s, "POST " + Files() + "/upload HTTP/1.1\r\nHost: t\r\nAuthorization: " + console_->Token() +
                   "\r\nContent-Type: multipart/form-data; boundary=fault-boundary\r\nContent-Length: " +
                   std::to_string(b.size()) + "\r\n\r\n");
    SendAll(s, std::string_view(b).substr(0, b.size() / 2));
    // While it arrives the body is in a spill file: owner-only, and already without a name.
    ASSERT_TRUE(Eventually([&] { return OpenFds(console_->Pid(), temp_) == 1; })) << "the body did not spill";
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(console_->Pid()) + "/fd")) {
      auto target = std::filesystem::read_symlink(e.path()).string();
      if (target.rfind(temp_, 0) != 0) continue;
      struct stat st {};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << target;
      EXPECT_NE(target.find("(deleted)"), std::string::npos) << target;
    }
    EXPECT_TRUE(TempDirEmpty());
    ::close(s);  // gone mid-upload
    EXPECT_TRUE(Eventually([&] { return OpenFds(console_->Pid(), temp_) == 0; })) << "the spill file stayed open";
  }
  EXPECT_TRUE(TempDirEmpty());
  EXPECT_EQ(RemoteSize("half.bin"), 0u) << "a broken-off upload reached the machine";
  // A whole upload then arrives whole.
  std::string body;
  EXPECT_EQ(Upload("whole.bin", 8u << 20, &body), "HTTP/1.1 200 OK");
  EXPECT_NE(body.find("\"code\":200"), std::string::npos) << body;
  EXPECT_TRUE(Eventually([&] { return RemoteSize("whole.bin") == (8u << 20); }, 20s));
  EXPECT_TRUE(Eventually([&] { return TempDirEmpty() && OpenFds(console_->Pid(), temp_) == 0; }));
  std::cout << "[ figures  ] uploads broken off: 3 at 4 MiB of 8 MiB, temporary files left: 0\n";
}

TEST_F(Transfers, AFullTemporaryDirectoryAnswers507AndLeavesNothingHalfWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  if (::mount("tmpfs", temp_.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  StartConsole();
  struct statvfs empty {};
  ::statvfs(temp_.c_str(), &empty);
  int refused = 0, stored = 0;
  for (int round = 0; round < 3; ++round) {
    // Past the 2 MiB of the directory: refused with the reason, and the space is back.
    std::string body;
    EXPECT_EQ(Upload("toolarge.bin", 3u << 20, &body), "HTTP/1.1 507 Insufficient Storage");
    EXPECT_EQ(body, "cannot store the request body: No space left on device");
    refused += body.find("No space") != std::string::npos;
    EXPECT_TRUE(TempDirEmpty());
    EXPECT_TRUE(Eventually([&] { return OpenFds(console_->Pid(), temp_) == 0; }));
    EXPECT_TRUE(Eventually([&] { return FreeBlocks() == empty.f_bfree; })) << "space of the refused body is still held";
    EXPECT_EQ(RemoteSize("toolarge.bin"), 0u);

    // A body that spills and fits still goes through whole: the service goes on.
    const std::string name = "fits" + std::to_string(round) + ".bin";
    EXPECT_EQ(Upload(name, 1536u << 10, &body), "HTTP/1.1 200 OK");
    EXPECT_NE(body.find("\"code\":200"), std::string::npos) << body;
    EXPECT_TRUE(Eventually([&] { return RemoteSize(name) == (1536u << 10); }, 20s)) << name;
    stored += RemoteSize(name) == (1536u << 10);
    EXPECT_TRUE(Eventually([&] { return TempDirEmpty() && OpenFds(console_->Pid(), temp_) == 0; }));
  }
  EXPECT_NE(console_->Log().find("cannot store the request body from"), std::string::npos);
  std::cout << "[ figures  ] 2 MiB tmpfs: 3 uploads of 3 MiB refused with 507, 3 of 1.5 MiB stored whole, "
               "files left in the directory: 0\n";
}

}  // namespace
}  // namespace fault_test

namespace fault_test {
namespace {

// The body fits but its large part, copied out of it, does not: the upload is refused with the
// reason, the partial copy is removed, and the directory is empty again.
TEST_F(Transfers, APartThatCannotBeCopiedOutIsRefusedAndRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  if (::mount("tmpfs", temp_.c_str(), "tmpfs", 0, "size=12m,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  StartConsole();
  struct statvfs empty {};
  ::statvfs(temp_.c_str(), &empty);
  std::string body;
  // 9 MiB: the body spills (9 MiB), its part is past the 8 MiB held in memory and needs 9 more.
  EXPECT_EQ(Upload("twice.bin", 9u << 20, &body), "HTTP/1.1 200 OK");
  EXPECT_NE(body.find("No space left on device"), std::string::npos) << body;
  const std::string refusal = body;
  EXPECT_EQ(body.find("\"code\":200"), std::string::npos) << body;
  EXPECT_TRUE(Eventually([&] { return TempDirEmpty() && OpenFds(console_->Pid(), temp_) == 0; }));
  // The space comes back as the request goes (just after its answer left).
  EXPECT_TRUE(Eventually([&] { return FreeBlocks() == empty.f_bfree; })) << "space of the refused body is still held";
  EXPECT_EQ(RemoteSize("twice.bin"), 0u);
  EXPECT_EQ(Upload("after.bin", 3u << 20, &body), "HTTP/1.1 200 OK");
  EXPECT_NE(body.find("\"code\":200"), std::string::npos) << body;
  EXPECT_TRUE(Eventually([&] { return RemoteSize("after.bin") == (3u << 20); }, 20s));
  std::cout << "[ figures  ] 12 MiB tmpfs: 1 upload of 9 MiB refused (" << refusal
            << "), 1 of 3 MiB stored whole, files left: 0\n";
}

}  // namespace
}  // namespace fault_test
