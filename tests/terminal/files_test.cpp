// The machine file routes over HTTP against the test sshd, on a tree made on the test machine:
// entries, the path rules (symbolic links in and out of an entry included), listing, reading,
// downloading, writing, uploading and removing, and their operation log.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <set>

#include "terminal/term_fixture.hpp"
#include "support/sanitizers.hpp"
#include "support/url_encode.hpp"

namespace {

using namespace term_test;

// Spilled uploads go to a directory of this suite's own, so that what they leave can be seen.
machine_test::TempDir& SpillDir() {
  // The directory is made on the first call, from Tune before the server starts, and the object
  // stays until the process ends. It therefore outlasts the server that is handed its path.
  static machine_test::TempDir dir;
  return dir;
}

// TermTest keeps its console in statics for each tag, so a tag of this suite's own means a console
// and a schema of its own. Tune is optional there: SetUpTestSuite calls it when the tag has one,
// before the console starts.
struct FilesTag {
  static constexpr const char* kSchemaPrefix = "quillon_t_files";
  static void Tune(TermConsole::Settings& s) { s.tempDir = SpillDir().path(); }
};

// Two lowercase digits a byte, high half first: 0xAF gives p >> 4 = 10, 'a', then p & 15 = 15,
// 'f'. Lowercase matters, since the results are compared with what md5sum prints.
std::string Hex(const unsigned char* p, unsigned n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// EVP_MAX_MD_SIZE has room for any digest; EVP_Digest sets n to the 16 bytes that MD5 fills, so
// the result has 32 digits.
std::string Md5(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
  return Hex(out, n);
}

// Tests share one remote tree and two entries, built by whichever test runs first and kept in
// statics, because gtest makes a new Files object for each test. A test that changes the tree must
// leave the names the others read as they were.
class Files : public TermTest<FilesTag> {
 protected:
  // Also the sign that the tree has been built: SetUp fills it once and skips the building when it
  // is not empty.
  static inline std::string root_;  // on the test machine
  // The second entry covers /dev, so that tests can reach /dev/full, which opens like a file but
  // fails each write as a full disk does.
  static inline std::uint64_t entry_ = 0, devEntry_ = 0;

  void SetUp() override {
    TermTest<FilesTag>::SetUp();
    // A skip in the base SetUp returns from that function alone, so this one has to stop by
    // itself. Going on would use S() while console_ is null.
    if (IsSkipped()) return;
    // Signed in for each test, ahead of the early return below: token_ belongs to the test object,
    // while the tree and the entries are shared.
    token_ = S().SignedIn(11, "ops", {"machine:file:list", "machine:file:read", "machine:file:add", "machine:file:del",
                                      "machine:file:write", "machine:file:upload", "machine:file:rm"});
    if (!root_.empty()) return;
    // The process id keeps runs going on at the same time apart. The path goes unquoted into shell
    // commands below and in the tests, so it must stay free of spaces and shell characters.
    root_ = "/tmp/quillon-files-" + std::to_string(::getpid());
    const std::string r = root_;
    // The entry will be app. "application" starts with the same letters, so a bare prefix
    // comparison would admit it. "dang" points at a missing file in a directory that does exist,
    // so a write that followed it would create the file. The two sizes are 2^20 - 1 and 2^20
    // bytes, either side of the inline limit. The octal \351 and \350 are the single bytes 0xE9
    // and 0xE8, which are not valid UTF-8 where they stand.
    S().Remote("rm -rf " + r + " " + r + "-outside && mkdir -p " + r + "/app/logs/empty " + r + "/application " + r +
               "-outside && printf 'hello log\\n' > " + r + "/app/logs/a.log && printf secret > " + r +
               "/application/secret && ln -s logs " + r + "/app/inner && ln -s /etc " + r + "/app/out && ln -s " + r +
               "-outside/newfile " + r + "/app/dang && ln -s " + r + "/application " + r + "/app/sibling && " +
               "head -c 1048575 /dev/zero | tr '\\0' a > " + r + "/app/below1m && head -c 1048576 /dev/zero | tr '\\0' b > " +
               r + "/app/exactly1m && printf 'caf\\351 cr\\350me' > " + r + "/app/latin1");
    entry_ = NewEntry("app", root_ + "/app");
    devEntry_ = NewEntry("dev", "/dev");
  }
  static void TearDownTestSuite() {
    // Must come before the base class's teardown, which destroys the console that Remote works
    // through. A skipped suite has no console and nothing to remove.
    if (console_ && !root_.empty()) S().Remote("rm -rf " + root_ + " " + root_ + "-outside");
    TermTest<FilesTag>::TearDownTestSuite();
  }

  static std::string Json(const boost::json::object& o) { return boost::json::serialize(o); }

  // The id is not taken from the answer but looked up by name, highest id first, so a repeated
  // name finds the newest row. The entry belongs to the MachineId in the body; the 0 in the path
  // does not matter for saving. EXPECT is used because ASSERT cannot return from a function with a
  // result; if no row was saved, at(0) throws.
  std::uint64_t NewEntry(const std::string& name, const std::string& path) {
    auto a = S().Call("POST", "/api/machines/0/files", token_,
                      Json({{"Name", name}, {"MachineId", S().MachineId()}, {"Type", 1}, {"Path", path}}));
    EXPECT_EQ(a.Code(), 200) << a.body;
    auto r = S().Sql("SELECT id FROM t_machine_file WHERE name = ? ORDER BY id DESC LIMIT 1", {name});
    return std::stoull(r.rows.at(0).at(0).value());
  }

  // 0 stands for the shared app entry, so a URL that really holds the id 0 has to be put together
  // by hand, as the path test does.
  std::string Base(std::uint64_t fileId = 0) const {
    return "/api/machines/" + std::to_string(S().MachineId()) + "/files/" + std::to_string(fileId ? fileId : entry_);
  }
  static std::string Q(const std::string& s) { return quillon_test::UrlEncode(s); }
  Answer ReadDir(const std::string& path) { return S().Call("GET", Base() + "/read-dir?path=" + Q(path), token_); }
  Answer Read(const std::string& path) { return S().Call("GET", Base() + "/read?path=" + Q(path), token_); }
  // The entry's id goes into both the URL and the body's Id, with the same fallback as Base, so
  // the two agree.
  Answer Write(const std::string& path, const std::string& content, std::uint64_t fileId = 0) {
    return S().Call("POST", Base(fileId) + "/write", token_,
                    Json({{"Content", content}, {"Id", fileId ? fileId : entry_}, {"Path", path}}));
  }
  Answer Remove(const std::string& path) {
    return S().Call("DELETE", Base() + "/remove?path=" + Q(path), token_);
  }
  // Returns once the server has answered, which can be before the bytes reach the machine. Call
  // Background().WaitIdle() before looking for the file there.
  Answer Upload(const std::string& path, const std::string& filename, const std::string& content) {
    return PostForm(S().Port(), Base() + "/upload", token_, {{"path", path}}, {{"file", filename, content, ""}});
  }
  // test -e follows links and is false for a dangling one, so -L is asked as well. "dang" counts
  // as existing though its target does not, and a removed link counts as gone whatever it pointed
  // at.
  bool RemoteExists(const std::string& path) {
    return S().Remote("test -e " + Quote(path) + " -o -L " + Quote(path) + " && echo yes || echo no") == "yes\n";
  }

  std::string token_;
};

TEST_F(Files, EntriesAreSavedListedEditedAndDeleted) {
  const std::string machine = std::to_string(S().MachineId());
  // The machine in the URL is 1, but the one in the body decides: 999999 is what makes the save
  // fail.
  auto missing = S().Call("POST", "/api/machines/1/files", token_,
                          Json({{"Name", "x"}, {"MachineId", 999999}, {"Type", 1}, {"Path", "/tmp"}}));
  EXPECT_EQ(missing.Msg(), "该机器不存在");
  // A Type of 0 is answered like a missing one: the 'required' rule takes the zero value as not
  // given.
  auto zeroType = S().Call("POST", "/api/machines/1/files", token_,
                           Json({{"Name", "x"}, {"MachineId", S().MachineId()}, {"Type", 0}, {"Path", "/tmp"}}));
  EXPECT_EQ(zeroType.Code(), 400);
  EXPECT_NE(zeroType.Msg().find("'Type' failed on the 'required' tag"), std::string::npos) << zeroType.body;
  // Keys are matched without regard to case.
  auto made = S().Call("POST", "/api/machines/1/files", token_,
                       Json({{"name", "logs"}, {"machineId", S().MachineId()}, {"type", 2}, {"path", root_ + "/app/logs"}}));
  ASSERT_EQ(made.Code(), 200) << made.body;
  auto list = S().Call("GET", "/api/machines/" + machine + "/files?pageSize=50", token_);
  ASSERT_EQ(list.Code(), 200) << list.body;
  const auto& rows = list.Data().at("list").as_array();
  // At least app and dev from SetUp, plus the "logs" entry just made.
  ASSERT_GE(rows.size(), 3u);
  // The list comes newest first, so the entry just saved is row 0.
  const auto& newest = rows.at(0).as_object();
  EXPECT_EQ(newest.size(), 5u) << "id, name, path, type, machineId: " << list.body;
  EXPECT_EQ(newest.at("name").as_string(), "logs");
  EXPECT_EQ(newest.at("type").as_int64(), 2);
  EXPECT_EQ(newest.at("machineId").as_int64(), static_cast<std::int64_t>(S().MachineId()));
  const auto id = newest.at("id").as_int64();
  EXPECT_EQ(S().Call("GET", "/api/machines/abc/files", token_).Msg(), "machineId错误");
  // An unknown machine gives an empty list rather than an error, unlike the malformed id above.
  EXPECT_EQ(S().Call("GET", "/api/machines/999999/files", token_).Data().at("total").as_int64(), 0);

  // A nonzero Id turns the save into an edit, so an id without a row is refused instead of being
  // inserted.
  auto ghost = S().Call("POST", "/api/machines/1/files", token_,
                        Json({{"Id", 999999}, {"Name", "x"}, {"MachineId", S().MachineId()}, {"Type", 1}, {"Path", "/tmp"}}));
  EXPECT_EQ(ghost.Msg(), "文件不存在");
  auto edit = S().Call("POST", "/api/machines/1/files", token_,
                       Json({{"Id", id}, {"Name", "logs2"}, {"MachineId", S().MachineId()}, {"Type", 2}, {"Path", root_ + "/app/logs"}}));
  EXPECT_EQ(edit.Code(), 200) << edit.body;
  EXPECT_EQ(S().Sql("SELECT name FROM t_machine_file WHERE id = ?", {static_cast<std::uint64_t>(id)}).rows.at(0).at(0), "logs2");

  // Signed in, but with no permission codes, so the permission check answers 501. This comes
  // before the real deletion, while the entry is still there to be deleted.
  const std::string viewer = S().SignedIn(12, "viewer", {});
  EXPECT_EQ(S().Call("DELETE", "/api/machines/" + machine + "/files/" + std::to_string(id), viewer).Code(), 501);
  EXPECT_EQ(S().Call("DELETE", "/api/machines/" + machine + "/files/abc", token_).Msg(), "fileId错误");
  auto del = S().Call("DELETE", "/api/machines/" + machine + "/files/" + std::to_string(id), token_);
  EXPECT_EQ(del.Code(), 200) << del.body;
  EXPECT_TRUE(S().Sql("SELECT id FROM t_machine_file WHERE id = ?", {static_cast<std::uint64_t>(id)}).rows.empty());
  EXPECT_TRUE(RemoteExists(root_ + "/app/logs/a.log")) << "deleting an entry touches nothing on the machine";
  const std::string log = S().LogText();
  EXPECT_NE(log.find("新增机器文件配置"), std::string::npos);
  EXPECT_NE(log.find("删除机器文件配置"), std::string::npos);
}

TEST_F(Files, PathsMustStayInsideTheEntry) {
  const std::string app = root_ + "/app";
  struct Case {
    std::string path;
    bool admitted;
  } cases[] = {
      {app, true},
      {app + "/", true},
      {app + "/logs", true},
      {app + "//logs/./", true},
      {app + "/logs/../logs", true},
      {app + "/inner", true},  // a link that stays inside
      {root_ + "/application", false},
      {app + "/../application", false},
      {app + "/../../../etc", false},
      {"/etc", false},
      {"", false},  // an empty path lists "/"
      {"relative/path", false},
      {app + "/out", false},      // a link to /etc
      {app + "/out/ssh", false},
      {app + "/sibling", false},  // a link to a sibling directory
  };
  // Going by the message, not only the code, makes sure a refused path failed on the path rule and
  // not on some later error such as a missing directory.
  for (const auto& c : cases) {
    auto a = ReadDir(c.path);
    if (c.admitted) {
      EXPECT_EQ(a.Code(), 200) << c.path << " " << a.body;
    } else {
      EXPECT_EQ(a.Msg(), "无权访问该目录或文件") << c.path << " " << a.body;
    }
  }
  // The explicit length 4 keeps the NUL in the string; without it the constructor would stop after
  // "/a" and the check would not be reached.
  EXPECT_EQ(ReadDir(app + std::string("/a\0b", 4)).Msg(), "路径含有空字符");
  EXPECT_EQ(ReadDir(app + "/" + std::string(5000, 'x')).Msg(), "路径过长（超过 4096 字节）");
  EXPECT_EQ(S().Call("GET", Base(999999) + "/read-dir?path=" + Q(app), token_).Msg(), "文件不存在");
  // Cuts the last segment off, so ".../files/17" becomes ".../files", and adds "/0". Base(0) would
  // give the shared entry instead.
  EXPECT_EQ(S().Call("GET", Base() .substr(0, Base().rfind('/')) + "/0/read-dir?path=x", token_).Msg(), "fileId错误");
  // A missing name inside the entry passes the path rule and fails in the listing. rfind(prefix,
  // 0) == 0 means "starts with"; the detail after the prefix is left open, here and in the other
  // tests.
  EXPECT_EQ(ReadDir(app + "/nothing-here").Msg().rfind("读取目录失败: ", 0), 0u);
}

TEST_F(Files, ListingShowsEntriesAndLinksThemselves) {
  const std::string app = root_ + "/app";
  auto a = ReadDir(app);  // no trailing "/"
  ASSERT_EQ(a.Code(), 200) << a.body;
  std::map<std::string, std::pair<std::string, std::string>> seen;  // name -> type, path
  for (const auto& v : a.Data().as_array()) {
    const auto& o = v.as_object();
    // The four fields are name, type, path and size.
    EXPECT_EQ(o.size(), 4u);
    seen[std::string(o.at("name").as_string())] = {std::string(o.at("type").as_string()), std::string(o.at("path").as_string())};
  }
  EXPECT_FALSE(seen.count(".") || seen.count(".."));
  EXPECT_EQ(seen["logs"].first, "d");
  // The path is joined with a single "/", although the listing was asked for without a trailing
  // one.
  EXPECT_EQ(seen["logs"].second, app + "/logs");
  EXPECT_EQ(seen["below1m"].first, "-");
  // Links are listed as what they are, wherever they point.
  EXPECT_EQ(seen["out"].first, "-");
  EXPECT_EQ(seen["inner"].first, "-");
  EXPECT_EQ(seen["dang"].first, "-");
  auto logs = ReadDir(app + "/logs/");
  ASSERT_EQ(logs.Code(), 200);
  for (const auto& v : logs.Data().as_array()) {
    if (v.at("name").as_string() == "a.log") {
      // "hello log\n" is 9 characters and a newline, 10 bytes.
      EXPECT_EQ(v.at("size").as_int64(), 10);
    }
  }
}

TEST_F(Files, LinksOutOfTheEntryLeadNowhere) {
  const std::string app = root_ + "/app";
  EXPECT_EQ(Read(app + "/out/hostname").Msg(), "无权访问该目录或文件");
  EXPECT_EQ(Write(app + "/out/quillon-should-not-exist", "x").Msg(), "无权访问该目录或文件");
  EXPECT_EQ(Write(app + "/dang", "x").Msg(), "无权访问该目录或文件") << "a dangling link out of the entry";
  EXPECT_FALSE(RemoteExists(root_ + "-outside/newfile"));
  EXPECT_EQ(Write(app + "/sibling/secret", "changed").Msg(), "无权访问该目录或文件");
  EXPECT_EQ(Remove(app + "/sibling/secret").Msg(), "无权访问该目录或文件");
  // Shows that neither the write nor the removal above reached the file: printf wrote it without a
  // newline, so the output has to match exactly.
  EXPECT_EQ(S().Remote("cat " + root_ + "/application/secret"), "secret");
  // An upload through it is refused before it is answered.
  EXPECT_EQ(Upload(app + "/sibling", "planted.txt", "x").Msg(), "无权访问该目录或文件");
  // A copy started in spite of the refusal would run in the background, so the check below means
  // something only once that is idle.
  S().Background().WaitIdle();
  EXPECT_FALSE(RemoteExists(root_ + "/application/planted.txt"));
  // Through a link that stays inside, everything works.
  auto inner = Read(app + "/inner/a.log");
  EXPECT_EQ(inner.Code(), 200) << inner.body;
  EXPECT_EQ(inner.Data().as_string(), "hello log\n");
  // The link itself can go; what it points at stays.
  S().Remote("ln -sfn " + root_ + "/application " + app + "/sibling2");
  // The link has the same target as "sibling", through which removing a file was refused above.
  // There the link stood in the middle of the path; here it is the last part, and the link is what
  // gets removed.
  auto rm = Remove(app + "/sibling2");
  EXPECT_EQ(rm.Code(), 200) << rm.body;
  EXPECT_FALSE(RemoteExists(app + "/sibling2"));
  EXPECT_TRUE(RemoteExists(root_ + "/application/secret"));
}

TEST_F(Files, ReadsInlineBelowOneMebibyteAndDownloadsAnything) {
  const std::string app = root_ + "/app";
  auto small = Read(app + "/below1m");
  ASSERT_EQ(small.Code(), 200) << small.body.substr(0, 200);
  // 2^20 - 1 bytes still come inline; one byte more, in the next check, is refused and the caller
  // is sent to the download.
  EXPECT_EQ(small.Data().as_string().size(), 1048575u);
  EXPECT_EQ(Read(app + "/exactly1m").Msg(), "文件超过1m，请使用下载查看");
  EXPECT_EQ(Read(app + "/logs").Msg(), "该文件为目录");
  // This prefix ends in a full-width colon, while the write and remove messages use ": " in ASCII.
  // Prefix checks have to copy the form of the route they test.
  EXPECT_EQ(Read(app + "/nothing").Msg().rfind("打开文件失败：", 0), 0u);
  // Bytes that are not UTF-8 arrive as U+FFFD.
  EXPECT_EQ(Read(app + "/latin1").Data().as_string(), "caf\xEF\xBF\xBD cr\xEF\xBF\xBDme");

  // type=1 asks for the download, which sends the raw bytes instead of a JSON answer. Get is used
  // because it keeps the body as it came, together with the Content-Disposition value.
  auto d = Get(S().Port(), Base() + "/read?type=1&path=" + Q(app + "/exactly1m"), token_);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.body, std::string(1048576, 'b'));
  EXPECT_EQ(d.disposition, "attachment; filename=exactly1m");
  auto log = Get(S().Port(), Base() + "/read?type=1&path=" + Q(app + "/logs/a.log"), token_);
  EXPECT_EQ(log.body, "hello log\n");
  EXPECT_EQ(log.disposition, "attachment; filename=a.log");
  auto dir = Get(S().Port(), Base() + "/read?type=1&path=" + Q(app + "/logs"), token_);
  EXPECT_NE(dir.body.find("该文件为目录"), std::string::npos);
  EXPECT_NE(S().LogText().find("读取机器文件内容"), std::string::npos);
}

TEST_F(Files, WritesCreateTruncateAndReportFailures) {
  const std::string app = root_ + "/app";
  auto made = Write(app + "/new.txt", "first version, long");
  EXPECT_EQ(made.Code(), 200) << made.body;
  // The second text is shorter on purpose. Without truncation the tail of the first would remain
  // and the file would read "short version, long".
  EXPECT_EQ(Write(app + "/new.txt", "short").Code(), 200);
  EXPECT_EQ(S().Remote("cat " + app + "/new.txt"), "short");
  // Empty content counts as a missing field, so this route cannot be used to empty a file.
  auto empty = Write(app + "/new.txt", "");
  EXPECT_EQ(empty.Code(), 400);
  EXPECT_NE(empty.Msg().find("Content"), std::string::npos);
  EXPECT_EQ(Write(app + "/logs", "x").Msg().rfind("打开文件失败: ", 0), 0u) << "a directory";
  EXPECT_EQ(Write(app + "/no/such/dir/x", "x").Msg().rfind("打开文件失败: ", 0), 0u);
  // The disk is full: the write itself fails and says so.
  auto full = Write("/dev/full", "does not fit", devEntry_);
  // /dev/full opens without trouble and fails on writing, hence a different prefix from the two
  // open failures above.
  EXPECT_EQ(full.Msg().rfind("写入文件失败: ", 0), 0u) << full.body;
  const std::string viewer = S().SignedIn(12, "viewer", {});
  EXPECT_EQ(S().Call("POST", Base() + "/write", viewer, Json({{"Content", "x"}, {"Id", entry_}, {"Path", app + "/v"}})).Code(), 501);
  EXPECT_NE(S().LogText().find("path: " + app + "/new.txt"), std::string::npos);
}

TEST_F(Files, UploadsAnswerAtOnceAndCopyInTheBackground) {
  const std::string app = root_ + "/app";
  // Taken before the first upload, so that LogSince below sees what this test logged and not the
  // failures of earlier ones.
  const std::size_t log = S().LogSize();
  // The directories in the client's file name are dropped and the last part is kept:
  // "../../evil/report.txt" is stored as report.txt in the directory that path names.
  auto a = Upload(app + "/logs", "../../evil/report.txt", "uploaded bytes");
  ASSERT_EQ(a.Code(), 200) << a.body;
  S().Background().WaitIdle();
  EXPECT_EQ(S().Remote("cat " + app + "/logs/report.txt"), "uploaded bytes");
  // Past the form's memory budget the part spills to a file; its bytes go over in chunks.
  std::string big(20 << 20, '\0');
  // A fixed seed gives the same bytes on each run, and since they do not repeat in a pattern, a
  // chunk lost or out of order changes the digest. The 20 MiB lie above the 8 MiB form budget and
  // below the 256 MiB body limit set in Start.
  std::mt19937 rng(3);
  for (auto& ch : big) ch = static_cast<char>(rng());
  ASSERT_EQ(Upload(app, "big.bin", big).Code(), 200);
  S().Background().WaitIdle();
  EXPECT_EQ(S().Remote("md5sum < " + app + "/big.bin | cut -d' ' -f1"), Md5(big) + "\n");
  // An empty path is the entry's own.
  ASSERT_EQ(Upload("", "top.txt", "top").Code(), 200);
  S().Background().WaitIdle();
  EXPECT_EQ(S().Remote("cat " + app + "/top.txt"), "top");

  // "a\x01" "b" is split because \x01b would be read as one escape, 0x1B. The names fail in
  // different ways: a parent directory, nothing after the last slash, a control character, and a
  // byte that is not UTF-8.
  for (const std::string& bad : {std::string(".."), std::string("dir/"), std::string("a\x01" "b"), std::string("caf\xE9")}) {
    auto r = Upload(app, bad, "x");
    EXPECT_EQ(r.Msg().rfind("文件名无效: ", 0), 0u) << bad << " " << r.body;
  }
  auto noPart = PostForm(S().Port(), Base() + "/upload", token_, {{"path", app}}, {});
  EXPECT_EQ(noPart.Msg().rfind("读取文件失败: ", 0), 0u) << noPart.body;
  auto notMultipart = S().Call("POST", Base() + "/upload", token_, "{}");
  EXPECT_EQ(notMultipart.Msg().rfind("读取文件失败: ", 0), 0u) << notMultipart.body;
  // Where the file would go is checked before the answer; only the copy's own failures (a full
  // disk here) reach the log alone.
  EXPECT_EQ(Upload(app + "/no/such", "x.txt", "x").Msg().rfind("创建文件失败: ", 0), 0u);
  // Opening /dev/full succeeds, so the upload is answered 200 and the failing write shows up only
  // in the log read below.
  auto full = PostForm(S().Port(), Base(devEntry_) + "/upload", token_, {{"path", "/dev"}}, {{"file", "full", "x", ""}});
  EXPECT_EQ(full.Code(), 200);
  S().Background().WaitIdle();
  const std::string logged = S().LogSince(log);
  EXPECT_NE(logged.find("写入文件失败: "), std::string::npos) << logged;
  EXPECT_NE(logged.find("文件上传"), std::string::npos);
}

TEST_F(Files, AnUploadToARefusedPlaceIsAnsweredSoAndWritesNothing) {
  const std::string app = root_ + "/app";
  // Spilled past the form's memory budget, so that a file of the request exists meanwhile.
  const std::string big(12 << 20, 'u');
  struct Case {
    std::string path, filename;
  } cases[] = {
      {"/etc", "planted.txt"},
      {root_ + "/application", "planted.txt"},  // beside the entry
      {app + "/../application", "planted.txt"},
      {app + "/sibling", "planted.txt"},  // a link out of the entry
      {app + "/out", "planted.txt"},      // a link to /etc
      {app, "dang"},                      // a dangling link out of the entry, as the file's name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.filename);
    // Each place is tried with the large content, which spills to a file, and then with one byte,
    // which stays in memory; the null pointer stands for the small one. The cast gives both list
    // elements the same type, without which the braces could not be deduced.
    for (const std::string* content : {&big, static_cast<const std::string*>(nullptr)}) {
      auto a = Upload(c.path, c.filename, content ? *content : "x");
      EXPECT_EQ(a.Code(), 400) << a.body;
      EXPECT_EQ(a.Msg(), "无权访问该目录或文件") << a.body;
    }
  }
  S().Background().WaitIdle();
  EXPECT_FALSE(RemoteExists(root_ + "/application/planted.txt"));
  EXPECT_FALSE(RemoteExists(root_ + "-outside/newfile"));
  EXPECT_FALSE(RemoteExists("/etc/planted.txt"));
  // The directory is shared by the whole suite, so bytes left by an upload of an earlier test
  // would fail here too.
  EXPECT_TRUE(std::filesystem::is_empty(SpillDir().path())) << "a refused upload left its bytes behind";
}

// The machine in the path must own the entry: another machine's entry answers as a missing one
// and its machine is not touched.
TEST_F(Files, AnEntryAnswersOnlyThroughItsOwnMachine) {
  const std::string app = root_ + "/app";
  const auto& ssh = S().Ssh();
  const std::uint64_t other = S().AddMachine(ssh.host == "localhost" ? "127.0.0.1" : "localhost", ssh.port, ssh.user,
                                             ssh.password);
  const std::string wrong = "/api/machines/" + std::to_string(other) + "/files/" + std::to_string(entry_);
  const std::string absent = "/api/machines/999999/files/" + std::to_string(entry_);
  for (const std::string& base : {wrong, absent}) {
    SCOPED_TRACE(base);
    EXPECT_EQ(S().Call("GET", base + "/read-dir?path=" + Q(app), token_).Msg(), "文件不存在");
    EXPECT_EQ(S().Call("GET", base + "/read?path=" + Q(app + "/logs/a.log"), token_).Msg(), "文件不存在");
    // The refusal is looked for in the raw body because Get does not parse JSON.
    auto download = Get(S().Port(), base + "/read?type=1&path=" + Q(app + "/logs/a.log"), token_);
    EXPECT_NE(download.body.find("文件不存在"), std::string::npos) << download.body;
    EXPECT_EQ(S().Call("POST", base + "/write", token_, Json({{"Content", "x"}, {"Id", entry_}, {"Path", app + "/w.txt"}}))
                  .Msg(),
              "文件不存在");
    EXPECT_EQ(PostForm(S().Port(), base + "/upload", token_, {{"path", app}}, {{"file", "u.txt", "x", ""}}).Msg(),
              "文件不存在");
    EXPECT_EQ(S().Call("DELETE", base + "/remove?path=" + Q(app + "/logs/a.log"), token_).Msg(), "文件不存在");
    // Deleting answers as for a missing entry (nothing to do) and leaves the entry.
    EXPECT_EQ(S().Call("DELETE", base, token_).Code(), 200);
  }
  // Nor can an edit move the entry to the other machine.
  EXPECT_EQ(S().Call("POST", "/api/machines/" + std::to_string(other) + "/files", token_,
                     Json({{"Id", entry_}, {"Name", "app"}, {"MachineId", other}, {"Type", 1}, {"Path", "/"}}))
                .Msg(),
            "文件不存在");
  S().Background().WaitIdle();
  // Read from the table itself, so that the 200 given to the deletions and the refused edit are
  // both checked against what is stored: same machine, same path.
  auto kept = S().Sql("SELECT machine_id, path FROM t_machine_file WHERE id = ?", {entry_});
  ASSERT_FALSE(kept.rows.empty());
  EXPECT_EQ(kept.rows.at(0).at(0).value(), std::to_string(S().MachineId()));
  EXPECT_EQ(kept.rows.at(0).at(1).value(), app);
  EXPECT_FALSE(RemoteExists(app + "/w.txt"));
  EXPECT_FALSE(RemoteExists(app + "/u.txt"));
  EXPECT_TRUE(RemoteExists(app + "/logs/a.log"));
  // Through its own machine it answers.
  EXPECT_EQ(ReadDir(app).Code(), 200);
  S().Sql("DELETE FROM t_machine WHERE id = ?", {other});
}

TEST_F(Files, RemovesFilesAndEmptyDirectoriesOnly) {
  const std::string app = root_ + "/app";
  S().Remote("mkdir -p " + app + "/rm/full/sub " + app + "/rm/empty && touch " + app + "/rm/file");
  auto nonEmpty = Remove(app + "/rm/full");
  // A directory with something in it is refused as a whole, and its content stays.
  EXPECT_EQ(nonEmpty.Msg().rfind("删除文件失败: ", 0), 0u) << nonEmpty.body;
  EXPECT_TRUE(RemoteExists(app + "/rm/full/sub"));
  EXPECT_EQ(Remove(app + "/rm/empty").Code(), 200);
  EXPECT_EQ(Remove(app + "/rm/file").Code(), 200);
  EXPECT_FALSE(RemoteExists(app + "/rm/empty"));
  EXPECT_FALSE(RemoteExists(app + "/rm/file"));
  // A missing name fails with the open prefix, not the delete one, so the two cases can be told
  // apart.
  EXPECT_EQ(Remove(app + "/rm/never").Msg().rfind("打开文件失败: ", 0), 0u);
  EXPECT_EQ(Remove("/etc/passwd").Msg(), "无权访问该目录或文件");
  EXPECT_NE(S().LogText().find("删除文件or文件夹"), std::string::npos);
}

TEST_F(Files, ALargeDownloadStreamsWithBoundedMemory) {
  const std::string file = root_ + "/app/large.bin";
  S().Remote("head -c 400M /dev/urandom > " + file);
  const std::string want = S().Remote("md5sum < " + file + " | cut -d' ' -f1");
  std::atomic<std::uint64_t> peak{0};
  std::atomic<bool> done{false};
  // Server and client both run in this process, so the figure covers both. The baseline is taken
  // after the file has been made and before the download starts.
  const std::uint64_t before = Rss();
  std::thread watch([&] {
    while (!done) {
      // This thread alone writes peak, so reading it and then storing the larger value loses no
      // update.
      peak = std::max<std::uint64_t>(peak, Rss());
      std::this_thread::sleep_for(20ms);
    }
  });
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_md5(), nullptr);
  std::uint64_t got = 0;
  // The sink digests each chunk and lets it go. If Get collected the body, the client's own 400
  // MiB would count in Rss and hide how the server behaves.
  auto d = Get(S().Port(), Base() + "/read?type=1&path=" + Q(file), token_, [&](std::string_view chunk) {
    EVP_DigestUpdate(md, chunk.data(), chunk.size());
    got += chunk.size();
  });
  // Must be set before the join, since the watch loop ends on nothing else.
  done = true;
  watch.join();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(md, out, &n);
  EVP_MD_CTX_free(md);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(got, 400ull << 20);
  EXPECT_EQ(Hex(out, n) + "\n", want);
  if (quillon_test::kRssIsMeaningful) {
    // 48 MiB above the baseline is about an eighth of the 400 MiB file, so a server holding the
    // whole body, or even a quarter of it, would go over.
    EXPECT_LT(peak.load(), before + (48ull << 20)) << "peak " << (peak.load() >> 20) << " MiB, before " << (before >> 20);
  }
  S().Remote("rm -f " + file);
}

TEST_F(Files, TerminalsAndTransfersShareTheConnectionWithoutStalls) {
  const std::string file = root_ + "/app/shared.bin";
  S().Remote("head -c 150M /dev/urandom > " + file);
  const std::string want = S().Remote("md5sum < " + file + " | cut -d' ' -f1");
  // A second account with the terminal code alone; the download goes on using token_, which has
  // the file codes.
  const std::string token = S().SignedIn(13, "term", {"machine:terminal"});
  WsClient ws(S().Port(), "/api/machines/" + std::to_string(S().MachineId()) + "/terminal?token=" + token);
  // The terminal echoes what is typed, so the screen shows the command's text as well. "T-2"
  // appears only in the shell's computed output, so waiting for it proves that the command ran.
  ws.Cmd("echo T-$((1+1))\n");
  ASSERT_TRUE(ws.WaitFor("T-2")) << ws.screen;

  std::atomic<bool> done{false};
  std::string got;
  // got is a plain string: this thread writes it, and the test reads it only after the join. done
  // tells the loop below to stop sending commands.
  std::thread download([&] {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    Get(S().Port(), Base() + "/read?type=1&path=" + Q(file), token_,
        [&](std::string_view c) { EVP_DigestUpdate(md, c.data(), c.size()); });
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(md, out, &n);
    EVP_MD_CTX_free(md);
    got = Hex(out, n) + "\n";
    done = true;
  });
  // The terminal answers all along (one connection carries both).
  int answered = 0;
  auto slowest = std::chrono::milliseconds(0);
  for (int i = 0; !done && i < 400; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    // For i = 5 the shell is asked for 5+1000 and prints R-1005. Adding 1000 makes each number
    // four digits long (1000 to 1399), so no answer is the beginning of another and an earlier
    // line cannot satisfy a later wait.
    ws.Cmd("echo R-$((" + std::to_string(i) + "+1000))\n");
    ASSERT_TRUE(ws.WaitFor("R-" + std::to_string(i + 1000), 10s)) << i;
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
    ++answered;
    std::this_thread::sleep_for(20ms);
  }
  download.join();
  EXPECT_EQ(got, want);
  // At least one round trip must have happened in the loop; otherwise slowest would still be 0 and
  // the bound below would prove nothing.
  EXPECT_GT(answered, 0);
  EXPECT_LT(slowest.count(), 2000) << "the terminal stalled behind the download";
  ws.CloseFrame(1001);
  ws.WaitClose();
  S().Remote("rm -f " + file);
}

}  // namespace
