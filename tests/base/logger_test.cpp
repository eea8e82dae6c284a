/*
 * Exercises the logger from the text of a single line up to files, reopening and concurrent
 * writers. Formatting tests call LogFormatter directly with a fixed time and a chosen source
 * location, so whole lines can be compared. Setup tests build a Config with WithLog and pass it
 * through SetupError, which turns a setup exception into a string to compare. Output tests write
 * into a TempDir or a pipe and read the bytes back. The umask and the logger behind Log() belong
 * to the whole process, so tests that change them put them back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/config/config.hpp"
#include "base/logger/logger.hpp"
#include "base/logger/setup.hpp"
#include "base/utils/assert/assert.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"

namespace logger_test {
// Defined in logger_locations.cpp under #line directives, so the path and line number each one
// reports are fixed there and the expected strings below depend on them.
std::source_location InModuleTree();
std::source_location TwoMarks();
std::source_location InLibrary();
}  // namespace logger_test

namespace {

using base::logger::Level;
using base::logger::LogFormatter;
using base::logger::Logger;

// Builds the time from local calendar fields, so the expected text holds in whatever time zone the
// tests run. 2021-07-01 becomes tm_year 121 and tm_mon 6, as std::tm counts years from 1900 and
// months from 0.
std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s, int ms) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applies on that date; a fixed 0
  // could shift summer times by an hour.
  tm.tm_isdst = -1;
  // mktime resolves whole seconds only, hence the milliseconds are added afterwards.
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

using quillon_test::Lines;
using quillon_test::ReadFile;
using quillon_test::TempDir;

// An empty result means setup succeeded. Only PlainTextError is caught; another exception type
// escapes and fails the calling test.
std::string SetupError(const base::config::Config& c, Logger& l) {
  try {
    base::logger::SetupLogger(l, c);
  } catch (const base::utils::PlainTextError& e) {
    return e.what();
  }
  return "";
}

base::config::Config WithLog(std::string level, std::optional<base::config::LogFile> file = std::nullopt) {
  base::config::Config c;
  c.Log = base::config::Log{std::move(level), std::move(file)};
  return c;
}

TEST(LogFormatter, ExactLine) {
  auto t = LocalTime(2021, 7, 1, 9, 5, 3, 42);
  auto loc = logger_test::InModuleTree();
  EXPECT_EQ(LogFormatter::Format(Level::Info, &loc, {}, "Listening and serving HTTP on :8888", t),
            "2021-07-01 09:05:03.042 [INFO] [base/starter/web_server.cpp:23] : Listening and serving HTTP on :8888\n");
  auto t2 = LocalTime(2021, 12, 31, 23, 59, 59, 999);
  // With no location the caller bracket vanishes altogether, rather than standing empty.
  EXPECT_EQ(LogFormatter::Format(Level::Warning, nullptr, {}, "m", t2), "2021-12-31 23:59:59.999 [WARNING] : m\n");
}

TEST(LogFormatter, FieldsStandBetweenCallerAndMessage) {
  auto t = LocalTime(2021, 7, 1, 9, 6, 10, 511);
  auto loc = logger_test::TwoMarks();
  std::string line = LogFormatter::Format(
      Level::Error, &loc, {{"uid", "1"}, {"uname", "admin"}, {"DELETE", "/api/dbs/7"}}, "删除数据库信息\n参数\n结果", t);
  EXPECT_EQ(line,
            "2021-07-01 09:06:10.511 [ERROR] [base/ctx/:46] [uid=1] [uname=admin] [DELETE=/api/dbs/7] : "
            "删除数据库信息\n参数\n结果\n");
}

TEST(LogFormatter, CallerPaths) {
  auto lib = logger_test::InLibrary();
  auto t = LocalTime(2021, 1, 2, 3, 4, 5, 6);
  EXPECT_EQ(LogFormatter::Format(Level::Debug, &lib, {}, "x", t), "2021-01-02 03:04:05.006 [DEBUG] [/usr/include/fmt/core.h:7] : x\n");
  EXPECT_EQ(LogFormatter::ShortPath("/home/u/src/quillon/base/starter/web-server"), "base/starter/web-server");
  EXPECT_EQ(LogFormatter::ShortPath("quillon/a.cpp"), "a.cpp");
  // The mark must be a whole directory name: "quillonx/" does not match, so the path comes back
  // unchanged.
  EXPECT_EQ(LogFormatter::ShortPath("/opt/quillonx/a.cpp"), "/opt/quillonx/a.cpp");
}

TEST(LoggerLevels, NamesInAnyCase) {
  struct Case {
    const char* text;
    std::optional<Level> want;
  } cases[] = {{"panic", Level::Panic}, {"FATAL", Level::Fatal}, {"Error", Level::Error},
               {"warn", Level::Warning}, {"WARNING", Level::Warning}, {"INFO", Level::Info},
               {"debug", Level::Debug}, {"TrAcE", Level::Trace}, {"verbose", std::nullopt},
               {"", std::nullopt}, {"info ", std::nullopt}};
  for (const auto& tc : cases) EXPECT_EQ(base::logger::ParseLevel(tc.text), tc.want) << tc.text;
  const char* names[] = {"PANIC", "FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"};
  // Walks the enum by number, which ties names[] to its order: Panic is 0 and Trace is last. A new
  // level needs its name at the same position.
  for (int i = 0; i <= static_cast<int>(Level::Trace); ++i)
    EXPECT_EQ(base::logger::LevelName(static_cast<Level>(i)), names[i]);
}

TEST(LoggerLevels, EntriesBelowTheLevelAreDropped) {
  TempDir d;
  Logger l;
  l.SetOutputFile(d.path() + "/x.log");
  l.SetLevel(Level::Warning);
  l.Trace("t");
  l.Debug("d");
  l.Info("i");
  l.Warn("w");
  l.Error(fmt::format("e {}", 5));
  l.WithField("k", "v").Info("fi");
  l.WithField("k", "v").Warn("fw");
  EXPECT_THROW(l.Panic("p"), base::logger::PanicError);  // written, then raised
  auto lines = Lines(ReadFile(d.path() + "/x.log"));
  // Warning lets through w, "e 5", fw and the panic entry; the trace, debug and both info entries
  // are dropped.
  ASSERT_EQ(lines.size(), 4u) << ReadFile(d.path() + "/x.log");
  EXPECT_NE(lines[0].find(" [WARNING] ["), std::string::npos);
  EXPECT_TRUE(lines[0].ends_with("] : w"));
  EXPECT_TRUE(lines[1].ends_with("] : e 5"));
  EXPECT_TRUE(lines[2].ends_with("] [k=v] : fw"));
  EXPECT_NE(lines[3].find(" [PANIC] ["), std::string::npos);
  // The caller is the statement in this file.
  EXPECT_NE(lines[0].find("logger_test.cpp:"), std::string::npos);
}

TEST(LoggerSetup, LevelFromConfig) {
  struct Case {
    const char* text;
    Level want;
  } cases[] = {{"", Level::Debug}, {"INFO", Level::Info}, {"warn", Level::Warning}, {"trace", Level::Trace}};
  for (const auto& tc : cases) {
    Logger l;
    // Starts from a level that no case expects, so a setup that left the level alone would fail
    // the check.
    l.SetLevel(Level::Panic);
    EXPECT_EQ(SetupError(WithLog(tc.text), l), "");
    EXPECT_EQ(l.GetLevel(), tc.want) << tc.text;
  }
  Logger l;
  l.SetLevel(Level::Panic);
  EXPECT_EQ(SetupError(base::config::Config{}, l), "");  // no log section: debug
  EXPECT_EQ(l.GetLevel(), Level::Debug);
  EXPECT_EQ(SetupError(WithLog("verbose"), l), "日志级别不存在: verbose");
}

TEST(LoggerSetup, FileIsAppendedWithModeFromUmask) {
  TempDir d;
  // Mode 0666 with mask 027 gives 0640, and with mask 0 stays 0666. The file names use the mask in
  // decimal: m23.log and m0.log.
  for (mode_t mask : {mode_t(027), mode_t(0)}) {
    std::string name = "m" + std::to_string(mask) + ".log";
    // The old mask is restored before the first ASSERT, since a failing ASSERT returns from the
    // test at once.
    mode_t old = ::umask(mask);
    Logger l;
    std::string err = SetupError(WithLog("info", base::config::LogFile{name, d.path()}), l);
    ::umask(old);
    ASSERT_EQ(err, "");
    struct stat st{};
    ASSERT_EQ(::stat((d.path() + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask) << name;
  }
  // Appends to what is there.
  std::string p = d.path() + "/m0.log";
  // Replaces the content left by the loop above. The temporary stream closes at the end of the
  // statement, so the text is on disk before the logger opens the file.
  std::ofstream(p) << "earlier\n";
  Logger l;
  ASSERT_EQ(SetupError(WithLog("", base::config::LogFile{"m0.log", d.path()}), l), "");
  l.Info("later");
  auto lines = Lines(ReadFile(p));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier");
  EXPECT_TRUE(lines[1].ends_with(" : later"));
}

TEST(LoggerSetup, MissingDirectoryIsNotCreated) {
  TempDir d;
  Logger l;
  EXPECT_EQ(SetupError(WithLog("info", base::config::LogFile{"a.log", d.path() + "/nope"}), l),
            "创建日志文件失败: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(d.path() + "/nope"));
}

TEST(LoggerSetup, InitLoggerConfiguresTheSharedLogger) {
  TempDir d;
  ASSERT_NO_THROW(base::logger::InitLogger(WithLog("error", base::config::LogFile{"s.log", d.path()})));
  base::logger::Log().Info("dropped");
  base::logger::Log().Error("kept");
  EXPECT_EQ(base::logger::Log().GetLevel(), Level::Error);
  // Later tests in this process share this logger, so it goes back to standard error and debug
  // before the temporary directory goes away.
  base::logger::Log().SetOutputFd(2);
  base::logger::Log().SetLevel(Level::Debug);
  auto lines = Lines(ReadFile(d.path() + "/s.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" : kept"));
}

TEST(LoggerConcurrency, LinesOfConcurrentWritersStayWhole) {
  // A pipe, where writes beyond PIPE_BUF may be split and so interleave unless serialised.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string out;
  // Must run alongside the writers: the 800 entries come to over 16 MB, far more than a pipe
  // holds, so writes would block with nobody reading.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  });
  {
    Logger l;
    l.SetOutputFd(fds[1]);
    constexpr int kThreads = 8, kEntries = 100;
    const std::string pad(20000, 'x');
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEntries; ++i)
          l.WithField("t", std::to_string(t)).Log(Level::Info, fmt::format("{}-{} {} end", t, i, pad));
      });
    // Order matters: once the writers are done, closing the write end gives the reader its end of
    // file, and after the reader is joined `out` can be read without a lock.
    for (auto& t : ts) t.join();
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    auto lines = Lines(out);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEntries));
    const std::regex head(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[INFO\] \[[^\]]+:\d+\] \[t=(\d)\] : (\d)-(\d+) $)");
    const std::string tail = pad + " end";
    std::map<int, int> next;
    for (const auto& line : lines) {
      ASSERT_TRUE(line.size() > tail.size() && line.ends_with(tail)) << line.substr(0, 120);
      // Cuts off the long padding, leaving the regex a short head such as "... [t=3] : 3-17 ".
      std::string start = line.substr(0, line.size() - tail.size());
      std::smatch m;
      ASSERT_TRUE(std::regex_match(start, m, head)) << start;
      // The field and the message both carry the thread number, so a mismatch would mean two
      // entries were mixed.
      ASSERT_EQ(m[1], m[2]);
      int t = std::stoi(m[2]);
      EXPECT_EQ(std::stoi(m[3]), next[t]++);  // each writer's entries in its own order
    }
  }
}

// logrotate moves the file away and signals: later entries go to a new file of the old name.
TEST(LoggerReopen, AfterTheFileWasMovedEntriesGoToANewFile) {
  TempDir d;
  const std::string path = d.path() + "/q.log";
  Logger l;
  EXPECT_FALSE(l.Reopen());  // standard error: nothing to reopen
  l.SetOutputFile(path);
  l.Info("before");
  // A rename leaves the open descriptor on the same file, which is why "moved" still lands in
  // q.log.1.
  std::filesystem::rename(path, path + ".1");
  l.Info("moved");  // still the old file, as logrotate expects until the signal
  EXPECT_TRUE(l.Reopen());
  l.Info("after");
  EXPECT_EQ(Lines(ReadFile(path + ".1")).size(), 2u);
  auto fresh = Lines(ReadFile(path));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_TRUE(fresh[0].ends_with(" : after"));

  // A file that cannot be made again: the old one stays in use.
  std::filesystem::rename(path, path + ".2");
  std::filesystem::create_directory(path);  // the name is taken by a directory now
  EXPECT_THROW(l.Reopen(), std::runtime_error);
  l.Info("still");
  // Holds "after" and "still": the failed reopen did not cost the logger its working descriptor.
  EXPECT_EQ(Lines(ReadFile(path + ".2")).size(), 2u);

  // Switching to a descriptor also drops the remembered path; otherwise Reopen would try the
  // directory again and throw.
  l.SetOutputFd(2);
  EXPECT_FALSE(l.Reopen());
}

}  // namespace
