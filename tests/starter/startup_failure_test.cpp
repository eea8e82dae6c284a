// Start-up failures of the real binary: each stops the process with a non-zero status and its
// message on standard error, before anything is served.
#include <gtest/gtest.h>

#include <regex>

#include "starter/process.hpp"
#include "support/config_file.hpp"
#include "support/read_file.hpp"

namespace {

using starter_test::RunBinary;
using quillon_test::Lines;
using starter_test::TempDir;

using quillon_test::ConfigText;
using quillon_test::Join;

// A file of the server and jwt sections alone: for the cases whose point is a section left out.
const std::string kServerJwt = "server:\n  port: 0\njwt:\n  key: test-key-0123456789abcdef-0123456789\n  expire-time: 60\n";
// The same jwt settings on the sample, whose mysql section is there but names no database.
const quillon_test::ConfigSettings kJwt = {"jwt.key=test-key-0123456789abcdef-0123456789", "jwt.expire-time=60"};

// "2021-07-01 09:05:03.042 [LEVEL] [file:line] : message"
::testing::AssertionResult IsLogLine(const std::string& line, const std::string& level, const std::string& file,
                                     const std::string& message) {
  // The groups are level, source file and message. The line number must be digits but is not
  // compared, so edits to the server's sources do not break the tests. The pattern is static to be
  // compiled only once.
  static const std::regex re(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[([A-Z]+)\] \[([^\]]+):\d+\] : (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, re)) return ::testing::AssertionFailure() << "not a log line: " << line;
  if (m[1] != level || m[2] != file || m[3] != message)
    return ::testing::AssertionFailure() << "got: " << line << "\nwant: [" << level << "] [" << file << ":N] : " << message;
  return ::testing::AssertionSuccess();
}

// One config and the exact error it must produce; name only labels the failing case in the test
// output.
struct PlainCase {
  const char* name;
  std::string yaml;     // written to ./config.yml
  std::string message;  // the whole of stderr, without the line feed; "{cfg}" is the config's path
};

TEST(StartupFailure, ConfigAndLoggerFailuresArePlainTextOnStderr) {
  const quillon_test::ConfigSettings mysqlOk = {"mysql.host=127.0.0.1:1", "mysql.db-name=x"};
  const PlainCase cases[] = {
      {"no jwt", "server:\n  port: 0\n", "配置文件的[jwt]信息不能为空"},
      {"null jwt", "jwt:\nserver:\n  port: 0\n", "配置文件的[jwt]信息不能为空"},
      {"empty key", ConfigText({"jwt.key=", "jwt.expire-time=5"}), "config.yml之 [jwt.key] 不能为空"},
      {"no key", ConfigText({}), "config.yml之 [jwt.key] 不能为空"},
      {"expire 0", ConfigText({"jwt.key=test-key-0123456789abcdef-0123456789", "jwt.expire-time=0"}),
       "config.yml之 [jwt.expire-time] 不能为空"},
      {"no server", "jwt:\n  key: test-key-0123456789abcdef-0123456789\n  expire-time: 5\n",
       "配置文件的[server]信息不能为空"},
      {"wrong type", "server:\n  port: abc\n",
       "读取配置文件[{cfg}]失败: 无法解析 [{cfg}] -- line 2, column 9: server.port: cannot decode \"abc\" as an integer"},
      {"bad level", ConfigText(Join({kJwt, mysqlOk, {"log.level=verbose"}})), "日志级别不存在: verbose"},
      {"log dir missing", ConfigText(Join({kJwt, mysqlOk, {"log.file.path=./no/such/dir", "log.file.name=a.log"}})),
       "创建日志文件失败: No such file or directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir d;
    std::string cfg = d.Write("config.yml", tc.yaml);
    auto r = RunBinary(d.path(), {});
    std::string want = std::regex_replace(tc.message, std::regex(R"(\{cfg\})"), cfg);
    EXPECT_TRUE(r.exited);
    EXPECT_NE(r.code, 0);
    EXPECT_EQ(r.err, want + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// A secret shorter than 32 bytes (or a crypto.key that is not the base64 of 32) stops start-up
// and --check alike, naming the setting, its variable and how to make one, never the value.
TEST(StartupFailure, ShortSecretsAreRefused) {
  const std::string hint = "可用 openssl rand -base64 32 生成";
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::pair<std::string, std::string>> env;
    std::string message;
  } cases[] = {
      {"jwt.key of 31 bytes", ConfigText({"jwt.key=abcdefghij-abcdefghij-abcdefghi", "jwt.expire-time=60"}), {},
       "config.yml之 [jwt.key] 太短: 需要至少 32 字节, 现为 31 字节 (也可由环境变量 QUILLON_JWT_KEY 给出); " + hint},
      {"QUILLON_JWT_KEY of 3 bytes", ConfigText(kJwt), {{"QUILLON_JWT_KEY", "k3y"}},
       "config.yml之 [jwt.key] 太短: 需要至少 32 字节, 现为 3 字节 (也可由环境变量 QUILLON_JWT_KEY 给出); " + hint},
      {"crypto.key of 16 bytes", ConfigText(Join({kJwt, {"crypto.key=MDEyMzQ1Njc4OWFiY2RlZg=="}})), {},
       "config.yml之 [crypto.key] 无效: 必须是 32 字节密钥的 base64, 而它解码后为 16 字节 (也可由环境变量 "
       "QUILLON_CRYPTO_KEY 给出); " + hint + "; 留空则由 jwt.key 派生"},
      {"QUILLON_CRYPTO_KEY not base64", ConfigText(kJwt), {{"QUILLON_CRYPTO_KEY", "not base64 at all!"}},
       "config.yml之 [crypto.key] 无效: 必须是 32 字节密钥的 base64, 而它不是有效的 base64 (也可由环境变量 "
       "QUILLON_CRYPTO_KEY 给出); " + hint + "; 留空则由 jwt.key 派生"},
      {"metrics-token of 5 bytes", ConfigText(Join({{"server.metrics-token=short"}, kJwt})), {},
       "config.yml之 [server.metrics-token] 太短: 需要至少 32 字节, 现为 5 字节 (也可由环境变量 "
       "QUILLON_METRICS_TOKEN 给出); " + hint},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir d;
    d.Write("config.yml", tc.yaml);
    auto start = RunBinary(d.path(), {}, std::chrono::seconds(30), tc.env);
    EXPECT_TRUE(start.exited);
    EXPECT_NE(start.code, 0);
    EXPECT_EQ(start.err, tc.message + "\n");
    auto check = RunBinary(d.path(), {"--check"}, std::chrono::seconds(30), tc.env);
    EXPECT_EQ(check.code, 1);
    EXPECT_EQ(check.out, "FAIL " + tc.message + "\n检查未通过: 1 个问题\n");
    for (const auto& [name, value] : tc.env) EXPECT_EQ((start.err + check.out).find(value), std::string::npos);
  }
}

TEST(StartupFailure, MissingFileNamesItsAbsolutePath) {
  TempDir d;
  auto r = RunBinary(d.path(), {});  // default ./config.yml
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(r.err, "读取配置文件[" + d.path() + "/config.yml]失败: No such file or directory\n");

  // The expected path has "conf/.." removed although no conf directory was created, so the path is
  // shortened as text and not by looking at the disk.
  r = RunBinary(d.path(), {"-e", "conf/../etc/my.yml"});
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(r.err, "读取配置文件[" + d.path() + "/etc/my.yml]失败: No such file or directory\n");
}

TEST(StartupFailure, ConfigInTheWorkingDirectoryIsUsedByDefault) {
  TempDir d;
  d.Write("config.yml", "server:\n  port: 0\n");
  d.Write("other/config.yml", ConfigText(kJwt));
  auto r = RunBinary(d.path(), {});
  EXPECT_EQ(r.err, "配置文件的[jwt]信息不能为空\n");
  // A relative -e is resolved against the working directory; that file has jwt, so start-up
  // gets as far as the database settings.
  r = RunBinary(d.path(), {"-e", "other/config.yml"});
  EXPECT_NE(r.code, 0);
  auto lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_TRUE(IsLogLine(lines[0], "PANIC", "base/starter/connect_mysql.cpp", "未找到数据库配置信息"));
}

TEST(StartupFailure, MissingDatabaseSettingsPanic) {
  const std::string cases[] = {
      "",                                                      // no mysql section
      "mysql:\n",                                              // null section
      "mysql:\n  host: 127.0.0.1:3306\n  username: u\n",       // no db-name
  };
  const std::string sampleCases[] = {
      ConfigText(Join({kJwt, {"mysql.host=127.0.0.1:3306", "mysql.db-name="}})),  // empty db-name
      ConfigText(kJwt),                                                           // the sample's empty section
  };
  std::vector<std::string> files;
  for (const auto& extra : cases) files.push_back(kServerJwt + extra);
  files.insert(files.end(), std::begin(sampleCases), std::end(sampleCases));
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    TempDir d;
    d.Write("config.yml", file);
    auto r = RunBinary(d.path(), {});
    EXPECT_TRUE(r.exited);
    EXPECT_NE(r.code, 0);
    auto lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_TRUE(IsLogLine(lines[0], "PANIC", "base/starter/connect_mysql.cpp", "未找到数据库配置信息"));
  }
}

TEST(StartupFailure, PanicGoesToTheLogFileWhenOneIsConfigured) {
  TempDir d;
  d.Write("config.yml", ConfigText(Join({kJwt, {"log.level=error", "log.file.path=logs"}})));
  std::filesystem::create_directory(d.path() + "/logs");
  auto r = RunBinary(d.path(), {});
  EXPECT_NE(r.code, 0);
  // Repeated plainly on standard error, so whoever started the process sees why it stopped.
  EXPECT_EQ(r.err, "未找到数据库配置信息\n");
  auto lines = Lines(starter_test::ReadFile(d.path() + "/logs/default.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(IsLogLine(lines[0], "PANIC", "base/starter/connect_mysql.cpp", "未找到数据库配置信息"));
}

TEST(StartupFailure, UnreachableDatabasePanicsWithTheDriverText) {
  TempDir d;
  // Port 1 on loopback: nothing listens there, the connection is refused at once.
  d.Write("config.yml", ConfigText(Join({kJwt, quillon_test::MysqlSettings("127.0.0.1", "1", "ops", "u", "s3cr3t-pw")})));
  auto r = RunBinary(d.path(), {});
  EXPECT_TRUE(r.exited);
  EXPECT_NE(r.code, 0);
  auto lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_TRUE(IsLogLine(lines[0], "INFO", "base/starter/connect_mysql.cpp", "连接mysql [127.0.0.1:1]"));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, std::regex(R"(.* \[PANIC\] \[base/starter/connect_mysql\.cpp:\d+\] : 连接mysql失败! \[(.+)\]$)")))
      << lines[1];
  EXPECT_EQ(r.err.find("s3cr3t-pw"), std::string::npos);  // the password is never logged
}

TEST(StartupFailure, CommandLine) {
  TempDir d;
  auto r = RunBinary(d.path(), {"-h"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("-e PATH"), std::string::npos);
  EXPECT_NE(r.out.find("配置文件路径，默认为可执行文件目录"), std::string::npos);

  r = RunBinary(d.path(), {"--bogus"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("flag provided but not defined: --bogus\n", 0), 0u) << r.err;

  r = RunBinary(d.path(), {"-e"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("flag needs an argument: -e\n", 0), 0u) << r.err;

  d.Write("config.yml", ConfigText(kJwt));
  r = RunBinary(d.path(), {"--create-admin", "root"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("未找到数据库配置信息"), std::string::npos) << r.err;
}

// A session setting whose name is not a plain identifier stops start-up and fails --check, named,
// before anything is sent to a server.
TEST(StartupFailure, ABadSessionSettingIsRefusedNamingIt) {
  TempDir d;
  d.Write("config.yml", ConfigText(Join({kJwt, {"mysql.host=127.0.0.1:1", "mysql.db-name=x",
                                                 "mysql.session=sql_mode;DROP DATABASE x=1"}})));
  const std::string named = "mysql.session: entry \"sql_mode;DROP DATABASE x=1\"";
  auto start = RunBinary(d.path(), {});
  EXPECT_NE(start.code, 0);
  auto check = RunBinary(d.path(), {"--check"});
  EXPECT_EQ(check.code, 1);
  EXPECT_NE(check.out.find(named), std::string::npos) << check.out;
  d.Write("config.yml", ConfigText(Join({kJwt, {"mysql.host=127.0.0.1:1", "mysql.db-name=x",
                                                 "mysql.session=wait timeout=5"}})));
  start = RunBinary(d.path(), {});
  EXPECT_NE(start.code, 0);
  EXPECT_NE(start.err.find("mysql.session: entry \"wait timeout=5\""), std::string::npos) << start.err;
}

}  // namespace
