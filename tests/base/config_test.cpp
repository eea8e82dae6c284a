/*
 * Checks how configuration gets from YAML text, command-line settings and environment variables
 * into a Config, and which values are then refused. Most tests write YAML to a temporary file
 * through LoadText or LoadError, which run the real loader, and then pass the result to ValidError
 * to see the first complaint of Valid. Decoding and validation are separate steps: a file may
 * decode well and still be refused, and the sample does just that. The sample tests also go the
 * other way, printing a Config as YAML and loading it again. The last test goes through
 * InitConfig, which fills the configuration that Conf returns, and it changes the process
 * environment while it runs.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/config/config.hpp"
#include "base/utils/assert/assert.hpp"
#include "base/utils/strings.hpp"
#include "base/utils/yml.hpp"
#include "support/temp_dir.hpp"

namespace {

using base::config::Config;

using quillon_test::TempDir;

// Loads the text through a real file, as the program would. A YmlError is not caught here, so YAML
// that fails to decode ends the calling test with an exception; use LoadError where the failure is
// expected.
Config LoadText(const std::string& yaml) {
  TempDir d;
  Config c;
  base::utils::LoadYml(d.Write("config.yml", yaml), c);
  return c;
}

// Returns the decoder's message, or an empty string when the text decodes. The path is handed out
// before loading, so the caller has it even on failure and can compare it with the path inside the
// message.
std::string LoadError(const std::string& yaml, std::string* path = nullptr) {
  TempDir d;
  std::string p = d.Write("config.yml", yaml);
  if (path) *path = p;
  Config c;
  try {
    base::utils::LoadYml(p, c);
  } catch (const base::utils::YmlError& e) {
    return e.what();
  }
  return "";
}

std::string PrintSampleForLines() { return base::config::PrintSample(); }

// An empty result means the Config is valid. Valid throws at its first failed check, so one call
// shows one message, and a test has to repair that value before the next check can be seen.
// Exceptions other than PlainTextError pass through.
std::string ValidError(const Config& c) {
  try {
    c.Valid();
  } catch (const base::utils::PlainTextError& e) {
    return e.what();
  }
  return "";
}

TEST(ConfigDecode, FullFileFillsEveryKey) {
  Config c = LoadText(R"(
app:
  name: ops
  version: 1.0
server:
  port: 8888
  model: release
  cors: true
  tls:
    enable: true
    key-file: ./k.pem
    cert-file: ./c.pem
  static:
    - relative-path: /static
      root: ./static
    - relative-path: /assets
      root: ./assets
  static-file:
    - relative-path: /
      filepath: ./static/index.html
  io-threads: 3
  worker-threads: 7
  max-body-size: 1048576
  metrics-token: scrape-token-0123456789abcdef-01234
jwt:
  key: secret-0123456789abcdef-0123456789
  expire-time: 1440
redis:
  host: 127.0.0.1
  port: 6379
  password: 111049
  db: 2
mysql:
  host: 127.0.0.1:3306
  config: charset=utf8&parseTime=true
  db-name: ops
  username: root
  password: 0123
  max-idle-conns: 5
  max-open-conns: 10
  log-mode: true
  log-zap: info
log:
  level: info
  file:
    name: ops.log
    path: /var/log/ops
captcha:
  enable: false
geoip:
  url: http://geo.example/
crypto:
  key: MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=
ssh:
  known-hosts: /etc/quillon/known_hosts
  host-key-policy: strict
  handshake-timeout: 4
  request-timeout: 60
)");
  // These sections are optionals that are dereferenced below, so the test has to stop here if one
  // is missing.
  ASSERT_TRUE(c.App && c.Server && c.Jwt && c.Redis && c.Mysql && c.Log);
  EXPECT_EQ(c.App->Version, "1.0");  // a number-looking value is kept as written
  EXPECT_EQ(c.App->GetAppInfo(), "[ops:1.0]");
  const auto& s = *c.Server;
  EXPECT_EQ(s.Port, 8888);
  EXPECT_EQ(c.UnknownKeys, std::vector<std::string>{});  // model is accepted (and dropped)
  EXPECT_TRUE(s.Cors);
  ASSERT_TRUE(s.Tls);
  EXPECT_TRUE(s.Tls->Enable);
  EXPECT_EQ(s.Tls->KeyFile, "./k.pem");
  EXPECT_EQ(s.Tls->CertFile, "./c.pem");
  // The size is asserted before indexing, since a shorter list would make the element reads below
  // go out of range.
  ASSERT_EQ(s.Static.size(), 2u);
  EXPECT_EQ(s.Static[0].RelativePath, "/static");
  EXPECT_EQ(s.Static[1].Root, "./assets");
  ASSERT_EQ(s.StaticFile.size(), 1u);
  EXPECT_EQ(s.StaticFile[0].RelativePath, "/");
  EXPECT_EQ(s.StaticFile[0].Filepath, "./static/index.html");
  EXPECT_EQ(s.IoThreads, 3);
  EXPECT_EQ(s.WorkerThreads, 7);
  EXPECT_EQ(s.MaxBodySize, 1048576u);
  EXPECT_EQ(s.MetricsToken, "scrape-token-0123456789abcdef-01234");
  EXPECT_EQ(c.Jwt->Key, "secret-0123456789abcdef-0123456789");
  EXPECT_EQ(c.Jwt->ExpireTime, 1440u);
  // The file gives this password without quotes, in the form of a number. The target is text, so
  // the characters are kept as written.
  EXPECT_EQ(c.Redis->Password, "111049");
  EXPECT_EQ(c.Redis->Db, 2);
  const auto& m = *c.Mysql;
  // The leading zero has to survive: read as an octal number, 0123 would become 83 and the login
  // would use another password.
  EXPECT_EQ(m.Password, "0123");
  EXPECT_EQ(m.MaxIdleConns, 5);
  EXPECT_EQ(m.MaxOpenConns, 10);
  EXPECT_TRUE(m.LogMode);
  EXPECT_EQ(m.LogZap, "info");
  EXPECT_EQ(c.Log->Level, "info");
  ASSERT_TRUE(c.Log->File);
  EXPECT_EQ(c.Log->File->GetFilename(), "/var/log/ops/ops.log");
  EXPECT_FALSE(c.Captcha.Enable);
  EXPECT_EQ(c.Geoip.Url, "http://geo.example/");
  EXPECT_EQ(c.Crypto.Key, "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=");
  EXPECT_EQ(c.Ssh.KnownHosts, "/etc/quillon/known_hosts");
  EXPECT_EQ(c.Ssh.HostKeyPolicy, "strict");
  EXPECT_EQ(c.Ssh.HandshakeTimeout, 4);
  EXPECT_EQ(c.Ssh.RequestTimeout, 60);
  EXPECT_EQ(ValidError(c), "");
}

TEST(ConfigDecode, AbsentAndNullKeysKeepDefaults) {
  Config c = LoadText("app:\nserver:\n  port: ~\njwt: {key: k, expire-time: 1}\nssh:\n  known-hosts:\n");
  EXPECT_FALSE(c.App);  // a null section counts as absent
  ASSERT_TRUE(c.Server);
  // "port: ~" is an explicit null and leaves the default of 0, just as a missing key would.
  EXPECT_EQ(c.Server->Port, 0);
  EXPECT_FALSE(c.Server->Tls);
  EXPECT_EQ(c.Server->IoThreads, base::config::DefaultIoThreads());
  EXPECT_EQ(c.Server->WorkerThreads, 64);
  // 64u << 20 is 67108864 bytes, or 64 MiB.
  EXPECT_EQ(c.Server->MaxBodySize, 64u << 20);
  EXPECT_FALSE(c.Mysql);
  EXPECT_FALSE(c.Log);
  // Captcha, Geoip and Ssh are plain members rather than optionals, so they can be read with their
  // defaults even when the file has no such section.
  EXPECT_TRUE(c.Captcha.Enable);
  EXPECT_EQ(c.Geoip.Url, "");
  EXPECT_EQ(c.Ssh.KnownHosts, "./known_hosts");
  EXPECT_EQ(c.Ssh.HostKeyPolicy, "accept-new");
}

TEST(ConfigDecode, UnknownKeysAnywhereAreIgnored) {
  Config c = LoadText(R"(
extra: [1, 2, {a: b}]
server:
  port: 80
  unknown: {deep: [x]}
  static:
    - relative-path: /s
      root: ./s
      bogus: 1
mysql:
  Host: wrong-case-is-unknown
  host: db
  dbname: ignored
)");
  EXPECT_EQ(c.Server->Port, 80);
  // The unknown key "bogus" in the same list element does not disturb the known ones beside it.
  EXPECT_EQ(c.Server->Static.at(0).Root, "./s");
  EXPECT_EQ(c.Mysql->Host, "db");  // keys match exactly: "Host" is not "host"
  EXPECT_EQ(c.Mysql->DbName, "");
  // Order matters in this comparison: the paths follow the file from top to bottom, list elements
  // carry their index counted from 0, and "server.unknown" stands for its whole subtree.
  EXPECT_EQ(c.UnknownKeys, (std::vector<std::string>{"extra", "server.unknown", "server.static[0].bogus",
                                                     "mysql.Host", "mysql.dbname"}));
}

// Each key no setting reads is named once, by its full path, in the order of the file.
TEST(ConfigDecode, UnknownKeysAreNamedByTheirPath) {
  // Pairs a YAML text with the exact list of paths expected from it; an empty list means that each
  // key in the text is read by some setting.
  struct Case {
    const char* yaml;
    std::vector<std::string> unknown;
  } cases[] = {
      {"", {}},
      {"server:\n  port: 1\n  address: 127.0.0.1\n", {}},
      {"server:\n  adress: 127.0.0.1\n", {"server.adress"}},
      {"mysql:\n  db_name: ops\n  db-name: ops\n", {"mysql.db_name"}},
      // Below an unknown key nothing more is named.
      {"metrics:\n  address: x\n  port: 1\n", {"metrics"}},
      {"server:\n  tls:\n    enable: false\n    cert: c.pem\n", {"server.tls.cert"}},
      {"server:\n  static:\n    - root: a\n      relative-path: /a\n    - ~\n    - {root: b, path: /b}\n",
       {"server.static[2].path"}},
      // Keys given as null are read (and keep their defaults), so they are known.
      {"app:\nserver:\n  port:\n  metrics-address: ~\nlog:\n  file:\n", {}},
      {"log:\n  level: info\n  file:\n    name: q.log\n    rotate: daily\n", {"log.file.rotate"}},
      {"cluster:\n  enable: false\n  key_prefix: q\ncaptcha: {enable: true, length: 4}\n",
       {"cluster.key_prefix", "captcha.length"}},
      {"\"a\\nb\": 1\n", {"a%0Ab"}},  // what the log and terminal show is printable
      {"7: x\nserver:\n  8080: y\n", {"7", "server.8080"}},
      // A dotted key is one key, not a path.
      {"server:\n  port: 1\nserver.port: 2\n", {"server.port"}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(LoadText(tc.yaml).UnknownKeys, tc.unknown) << tc.yaml;
  }
}

// The printed sample and every key of the README's settings table are settings.
TEST(ConfigDecode, DocumentedKeysAreKnown) {
  EXPECT_EQ(LoadText(base::config::PrintSample()).UnknownKeys, std::vector<std::string>{});

  std::ifstream readme(std::string(QUILLON_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(readme) << "README.md";
  // Matches table rows that begin with a backquoted two-part name, so a row starting "|
  // `server.port` |" gives "server" and "port". Names with digits, underscores or a third part do
  // not match and are left out of the check.
  const std::regex row(R"(^\| `([a-z-]+)\.([a-z-]+)` \|)");
  // Keys are gathered by section first, so that each section is written once as a YAML mapping
  // even if its rows are scattered over the table.
  std::map<std::string, std::vector<std::string>> sections;
  int rows = 0;
  for (std::string line; std::getline(readme, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    sections[m[1]].push_back(m[2]);
    ++rows;
  }
  // Without this floor, a change in the table's format would leave the YAML empty, and the
  // comparison below would pass having checked nothing.
  EXPECT_GE(rows, 10) << "the settings table of README.md was not found";
  std::string yaml;
  for (const auto& [section, keys] : sections) {
    yaml += section + ":\n";
    // Null is accepted whatever type a setting has, so one form serves all keys: a known key keeps
    // its default and an unknown one is still reported.
    for (const auto& k : keys) yaml += "  " + k + ": ~\n";
  }
  EXPECT_EQ(LoadText(yaml).UnknownKeys, std::vector<std::string>{}) << yaml;
}

TEST(ConfigDecode, EmptyFileIsAnEmptyTree) {
  Config c = LoadText("");
  EXPECT_FALSE(c.Server);
  // An empty file decodes without error, and it is Valid that refuses it, starting with the
  // missing jwt section.
  EXPECT_EQ(ValidError(c), "配置文件的[jwt]信息不能为空");
}

TEST(ConfigDecode, WrongTypesAreDecodingErrors) {
  struct Case {
    // Lines and columns in the messages count from 1. In the first case "abc" follows two spaces,
    // "port:" and one more space on the second line, which puts it at column 9.
    const char* yaml;
    const char* detail;  // must appear in the decoder's text
  } cases[] = {
      {"server:\n  port: abc\n", "line 2, column 9: server.port: cannot decode \"abc\" as an integer"},
      {"server:\n  port: \"8888\"\n", "server.port"},  // quoted: text, not a number
      {"server:\n  port: 1.5\n", "server.port"},
      {"server:\n  port: 99999999999\n", "server.port"},
      {"server:\n  cors: maybe\n", "server.cors: cannot decode \"maybe\" as a boolean"},
      {"server:\n  static: /x\n", "server.static: cannot decode \"/x\" as a sequence"},
      {"server:\n  static:\n    - /x\n", "server.static[0]"},
      {"server: 8080\n", "server: cannot decode \"8080\" as a mapping"},
      {"jwt:\n  expire-time: -1\n", "jwt.expire-time: cannot decode \"-1\" as an unsigned integer"},
      {"mysql:\n  host: [a, b]\n", "mysql.host: expected text, found a sequence"},
      {"log:\n  file: yes\n", "log.file"},
      {"- a\n- b\n", "expected a mapping, found a sequence"},
      {"server:\n  port: [1\n", "line "},  // not YAML at all
  };
  for (const auto& tc : cases) {
    std::string path;
    std::string err = LoadError(tc.yaml, &path);
    // rfind with position 0 can match only at the start, so this tests a prefix: each message
    // opens with the path of the file, and the detail follows after the dashes.
    EXPECT_EQ(err.rfind("无法解析 [" + path + "] -- ", 0), 0u) << tc.yaml << " -> " << err;
    EXPECT_NE(err.find(tc.detail), std::string::npos) << tc.yaml << " -> " << err;
  }
}

// server.model selects nothing any more: the known values are accepted, any other still refused.
TEST(ConfigDecode, ModelIsCheckedAndDropped) {
  for (const char* v : {"debug", "release", "test", "\"\""}) {
    // Besides decoding, an accepted model must not be listed as unknown, or old files that still
    // carry the key would be reported.
    EXPECT_EQ(LoadText(std::string("server:\n  model: ") + v + "\n").UnknownKeys, std::vector<std::string>{}) << v;
  }
  EXPECT_NE(LoadError("server:\n  model: prod\n").find("server.model: cannot decode \"prod\""), std::string::npos);
}

// The sample decodes back to what was printed: the defaults, or the defaults with the settings.
TEST(ConfigSample, PrintedSampleDecodesToItsValues) {
  using base::config::PrintSample;
  using base::config::SampleConfig;
  const Config defaults = SampleConfig();
  // The sample has server and mysql sections filled with their defaults and no app section. The
  // cases below build on this, so a setting for an absent section has to create it.
  EXPECT_EQ(*defaults.Server, base::config::Server{});
  EXPECT_EQ(*defaults.Mysql, base::config::Mysql{});
  EXPECT_FALSE(defaults.App);
  // Compares whole Config values, UnknownKeys included if equality covers it, so printing and
  // loading must lose nothing that the comparison sees.
  EXPECT_EQ(LoadText(PrintSample()), defaults);

  struct Case {
    std::vector<std::string> settings;
    std::function<void(Config&)> expect;  // applied to the defaults
  };
  const Case cases[] = {
      {{"server.port=8888", "server.address=127.0.0.1", "server.cors=true"},
       [](Config& c) {
         c.Server->Port = 8888;
         c.Server->Address = "127.0.0.1";
         c.Server->Cors = true;
       }},
      {{"app.name=quillon", "app.version=1.0"}, [](Config& c) { c.App = base::config::App{"quillon", "1.0"}; }},
      {{"jwt.key=k", "jwt.expire-time=1440", "mysql.password=a: \"b' #c\\", "mysql.db-name=007"},
       [](Config& c) {
         c.Jwt->Key = "k";
         c.Jwt->ExpireTime = 1440;
         c.Mysql->Password = "a: \"b' #c\\";  // written as given, quoted in the sample
         // The sample has to bring 007 back as text with both zeros, not as the number 7.
         c.Mysql->DbName = "007";
       }},
      {{"server.static[0].relative-path=/assets", "server.static[0].root=/srv/a b", "server.static[1].root=/r",
        "server.static-file[0].filepath=/i.html"},
       [](Config& c) {
         // Only the root of the second entry is set, so its relative path stays empty. Elements
         // are created as their index is first named.
         c.Server->Static = {{"/assets", "/srv/a b"}, {"", "/r"}};
         c.Server->StaticFile = {{"", "/i.html"}};
       }},
      {{"log.level=info", "log.file.path=/var/log/q", "server.tls.enable=true"},
       [](Config& c) {
         c.Log->Level = "info";
         // Naming log.file.path is enough to create the file section; its name stays empty, since
         // no setting gave one.
         c.Log->File = base::config::LogFile{"", "/var/log/q"};
         c.Server->Tls = base::config::Tls{true, "", ""};
       }},
      {{"server.io-threads=3", "captcha.enable=false", "cluster.key-prefix=q:", "ssh.request-timeout=5",
        "redis.port=6379", "server.model=release"},
       [](Config& c) {
         c.Server->IoThreads = 3;
         c.Captcha.Enable = false;
         c.Cluster.KeyPrefix = "q:";
         c.Ssh.RequestTimeout = 5;
         // Redis is absent from the defaults, so the expected value needs the section before its
         // port. server.model=release has no line here because the value is checked and then
         // dropped.
         c.Redis = base::config::Redis{};
         c.Redis->Port = 6379;
       }},
  };
  // Each list of settings is tried by two routes: applied straight to a Config, and printed into
  // the sample that is then decoded. Both must equal the hand-built value, so a fault in quoting
  // or printing shows in the second check alone.
  for (const auto& tc : cases) {
    Config want = SampleConfig();
    tc.expect(want);
    Config applied = SampleConfig();
    base::config::ApplySettings(applied, tc.settings);
    EXPECT_EQ(applied, want) << tc.settings.front();
    EXPECT_EQ(LoadText(PrintSample(tc.settings)), want) << PrintSample(tc.settings);
  }
}

TEST(ConfigSample, BadSettingsAreRefused) {
  // Each setting must fail for its own reason, so the text is checked as well as the exception.
  // server.static[1].root fails because no [0] came before it, while server=1 names a section
  // without a key.
  struct Case {
    std::string setting;
    const char* detail;
  } cases[] = {
      {"server.bogus=1", "unknown setting: server.bogus"},
      {"nosuch.key=1", "unknown setting: nosuch"},
      {"server.port=abc", "server.port: cannot decode \"abc\" as an integer"},
      {"server.cors=maybe", "a boolean"},
      {"server.model=prod", "server.model"},
      {"server.static[1].root=/x", "in order from [0]"},
      {"server=1", "malformed setting"},
      {"server.port", "malformed setting"},
      {".port=1", "malformed setting"},
      {"server.static[x].root=/x", "malformed setting"},
  };
  for (const auto& tc : cases) {
    try {
      base::config::PrintSample({tc.setting});
      // ADD_FAILURE records the problem and lets the loop go on, where FAIL would leave the test
      // and hide the later cases.
      ADD_FAILURE() << tc.setting << " was taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(tc.detail), std::string::npos) << tc.setting << " -> " << e.what();
    }
  }
}

// The sample keeps every key on a line of its own ("  key: value"), so line tools can edit it,
// and its required secrets are placeholders that do not pass the start-up checks.
TEST(ConfigSample, RequiredKeysArePlaceholders) {
  const std::string text = PrintSampleForLines();
  EXPECT_NE(text.find("\nserver:\n"), std::string::npos);
  EXPECT_NE(text.find("\n  port: 0\n"), std::string::npos);
  // The search includes both line ends and the two-space indent, so the key must stand alone on
  // its line with an empty quoted value.
  EXPECT_NE(text.find("\n  key: \"\"\n"), std::string::npos);
  // The sample decodes but does not validate. jwt.key is reported rather than any other
  // placeholder because the jwt checks run first.
  EXPECT_EQ(ValidError(LoadText(text)), "config.yml之 [jwt.key] 不能为空");
}

TEST(ConfigDecode, ScalarFormsThatDecode) {
  // 0x50 is read as hexadecimal, 5 * 16 = 80, a plus sign is allowed before an unsigned number,
  // and yes counts as true. The key 12345 stays text because its target is text.
  Config c = LoadText("server:\n  port: 0x50\n  cors: yes\njwt:\n  key: 12345\n  expire-time: +30\n");
  EXPECT_EQ(c.Server->Port, 80);
  EXPECT_TRUE(c.Server->Cors);
  EXPECT_EQ(c.Jwt->Key, "12345");
  EXPECT_EQ(c.Jwt->ExpireTime, 30u);
}

TEST(LoadYml, UnreadableFileGivesTheSystemText) {
  TempDir d;
  Config c;
  try {
    base::utils::LoadYml(d.path() + "/missing.yml", c);
    FAIL() << "no error";
  } catch (const base::utils::YmlError& e) {
    // A file that cannot be read gives the bare system message, without the path prefix that
    // decoding errors carry.
    EXPECT_STREQ(e.what(), "No such file or directory");
  }
  try {
    // The path exists here, so this covers a failure of another kind than the missing file above.
    base::utils::LoadYml(d.path(), c);  // a directory
    FAIL() << "no error";
  } catch (const base::utils::YmlError& e) {
    EXPECT_STREQ(e.what(), "Is a directory");
  }
}

TEST(ConfigAccessors, Dsn) {
  base::config::Mysql m;
  m.Host = "127.0.0.1:3306";
  m.DbName = "ops";
  m.Config = "charset=utf8&parseTime=true";
  m.Username = "root";
  m.Password = "p@ss:w";
  // The password goes in as it is: its "@" and ":" are not escaped, although the same characters
  // separate the parts of the DSN.
  EXPECT_EQ(m.Dsn(), "root:p@ss:w@tcp(127.0.0.1:3306)/ops?charset=utf8&parseTime=true");
  m.Password = "";
  // The separators stay when their part is empty: the colon after the user here, and the question
  // mark after the database name below.
  EXPECT_EQ(m.Dsn(), "root:@tcp(127.0.0.1:3306)/ops?charset=utf8&parseTime=true");
  m.Config = "";
  EXPECT_EQ(m.Dsn(), "root:@tcp(127.0.0.1:3306)/ops?");
}

// The path is cleaned as text and an empty name becomes default.log. "./logs//today/../" with
// q.log loses the leading dot, the double slash and the today/.. pair, giving logs/q.log. A
// leading ".." is kept in a relative path, but dropped directly under the root.
TEST(ConfigAccessors, GetFilename) {
  struct Case {
    const char* path;
    const char* name;
    const char* want;
  } cases[] = {
      {"", "", "default.log"},
      {"./", "", "default.log"},
      {"/var/log/x", "a.log", "/var/log/x/a.log"},
      {"/var/log/x/", "a.log", "/var/log/x/a.log"},
      {"logs", "", "logs/default.log"},
      {"./logs//today/../", "q.log", "logs/q.log"},
      {"../up", "q.log", "../up/q.log"},
      {"/", "q.log", "/q.log"},
      {"/..", "q.log", "/q.log"},
  };
  for (const auto& tc : cases) {
    // LogFile takes the name first and the path second, the reverse of the order in Case.
    base::config::LogFile f{tc.name, tc.path};
    EXPECT_EQ(f.GetFilename(), tc.want) << tc.path << " + " << tc.name;
  }
}

TEST(ConfigAccessors, GetPortAndAppInfo) {
  base::config::Server s;
  s.Port = 8888;
  EXPECT_EQ(s.GetPort(), ":8888");
  s.Port = 0;
  // Port 0 is still written out, as ":0", not left empty.
  EXPECT_EQ(s.GetPort(), ":0");
  EXPECT_EQ((base::config::App{"ops", "1.0"}.GetAppInfo()), "[ops:1.0]");
  EXPECT_EQ((base::config::App{}.GetAppInfo()), "[:]");
}

// server.address: IP addresses only, written for the listener as server.metrics-address is.
TEST(ConfigValid, ListenAddress) {
  using namespace std::string_view_literals;
  struct Case {
    // A string_view keeps the full length of the last case, 11 bytes with a NUL after the first 9.
    // As a C string it would end at the NUL and look like the valid 127.0.0.1.
    std::string_view address;
    const char* listen;  // nullptr: refused by Valid
  } cases[] = {
      {"", ":8888"},
      {"127.0.0.1", "127.0.0.1:8888"},
      {"0.0.0.0", "0.0.0.0:8888"},
      {"::1", "[::1]:8888"},
      {"[::1]", "[::1]:8888"},
      {"::", "[::]:8888"},
      {"fe80::1:2", "[fe80::1:2]:8888"},
      {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]:8888"},
      {"localhost", nullptr},  // host names are refused
      {"example.com", nullptr},
      {"127.0.0.1:8080", nullptr},  // the port is server.port
      {"127.1", nullptr},
      {"256.0.0.1", nullptr},
      {" 127.0.0.1", nullptr},
      {"[127.0.0.1]", nullptr},
      {"[::1", nullptr},
      {"::1]", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"fe80::1%eth0", nullptr},
      {"127.0.0.1\n", nullptr},
      {"127.0.0.1\0x"sv, nullptr},
  };
  for (const auto& tc : cases) {
    // The other settings are valid, so a refusal below can come from the address alone.
    Config c = LoadText("jwt: {key: jwt-key-0123456789abcdef-0123456789, expire-time: 5}\nserver: {port: 8888}\n");
    // Assigned directly rather than through YAML, so that the newline and the NUL reach Valid
    // unchanged.
    c.Server->Address = tc.address;
    if (tc.listen) {
      EXPECT_EQ(ValidError(c), "") << tc.address;
      // An IPv6 address gets brackets if it has none, because its own colons would otherwise run
      // into the one before the port: "::1" becomes "[::1]:8888".
      EXPECT_EQ(c.Server->ListenAddress(), tc.listen) << tc.address;
    } else {
      EXPECT_EQ(ValidError(c),
                "config.yml之 [server.address] 必须是 IPv4 或 IPv6 地址 (不接受主机名; 留空则监听所有网卡): " +
                    base::utils::EscapeNonAscii(tc.address))
          << tc.address;
    }
  }
  EXPECT_EQ(LoadText("server:\n  address: \"::1\"\n").Server->Address, "::1");
}

TEST(ConfigValid, ChecksRunInOrderWithTheirMessages) {
  // One Config is repaired step by step, and each expected message names the next check in the
  // sequence. Moving a check in Valid, or a repair here, changes which message comes first.
  Config c;
  EXPECT_EQ(ValidError(c), "配置文件的[jwt]信息不能为空");
  c.Jwt.emplace();
  EXPECT_EQ(ValidError(c), "config.yml之 [jwt.key] 不能为空");
  c.Jwt->ExpireTime = 5;  // the key is still checked first
  EXPECT_EQ(ValidError(c), "config.yml之 [jwt.key] 不能为空");
  c.Jwt->Key = "k";
  // Both jwt values are wrong now: the key has 1 byte and the expiry is 0. The message about the
  // key shows which check comes first.
  c.Jwt->ExpireTime = 0;
  EXPECT_EQ(ValidError(c).rfind("config.yml之 [jwt.key] 太短", 0), 0u) << "the key's length before the rest";
  c.Jwt->Key = "jwt-key-0123456789abcdef-0123456789";
  EXPECT_EQ(ValidError(c), "config.yml之 [jwt.expire-time] 不能为空");
  c.Jwt->ExpireTime = 5;
  EXPECT_EQ(ValidError(c), "配置文件的[server]信息不能为空");
  c.Server.emplace();
  // A default server section is valid as it stands, including its port of 0.
  EXPECT_EQ(ValidError(c), "");
  c.Ssh.HostKeyPolicy = "trust-all";
  EXPECT_EQ(ValidError(c), "config.yml之 [ssh.host-key-policy] 只能是 accept-new 或 strict: trust-all");
  c.Ssh.HostKeyPolicy = "strict";
  c.Ssh.HandshakeTimeout = 0;
  EXPECT_EQ(ValidError(c), "config.yml之 [ssh.handshake-timeout] 必须大于0");
  c.Ssh.HandshakeTimeout = 10;
  c.Server->WorkerThreads = 0;
  EXPECT_EQ(ValidError(c), "config.yml之 [server.worker-threads] 必须大于0");
  c.Server->WorkerThreads = 1;
  // One above 65535, the highest TCP port.
  c.Server->Port = 65536;
  EXPECT_EQ(ValidError(c), "config.yml之 [server.port] 超出范围: 65536");
}

// jwt.key and server.metrics-token take 32 bytes or more; crypto.key, when set, is the base64 of
// exactly 32. Each refusal names the setting, its variable and how to make one.
TEST(ConfigValid, SecretsAreLongEnough) {
  const std::string hint = "可用 openssl rand -base64 32 生成";
  const std::string b64of31 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZQ==";
  const std::string b64of32 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
  const std::string b64of33 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWZn";
  struct Case {
    std::string jwt, crypto, token;
    std::string error;  // empty: valid
  } cases[] = {
      {std::string(32, 'j'), "", "", ""},
      {std::string(31, 'j'), "", "",
       "config.yml之 [jwt.key] 太短: 需要至少 32 字节, 现为 31 字节 (也可由环境变量 QUILLON_JWT_KEY 给出); " + hint},
      {"密钥密钥密钥密钥密钥密", "", "", ""},  // bytes are counted, not characters: 11 characters, 33 bytes
      {std::string(32, 'j'), b64of32, std::string(32, 't'), ""},
      {std::string(32, 'j'), b64of31, "",
       "config.yml之 [crypto.key] 无效: 必须是 32 字节密钥的 base64, 而它解码后为 31 字节 (也可由环境变量 "
       "QUILLON_CRYPTO_KEY 给出); " + hint + "; 留空则由 jwt.key 派生"},
      {std::string(32, 'j'), b64of33, "", "config.yml之 [crypto.key] 无效: 必须是 32 字节密钥的 base64, 而它解码后为 33 字节"},
      {std::string(32, 'j'), b64of32 + " ", "", "config.yml之 [crypto.key] 无效: 必须是 32 字节密钥的 base64, 而它不是有效的 base64"},
      {std::string(32, 'j'), "", std::string(31, 't'),
       "config.yml之 [server.metrics-token] 太短: 需要至少 32 字节, 现为 31 字节 (也可由环境变量 "
       "QUILLON_METRICS_TOKEN 给出); " + hint},
  };
  for (const auto& tc : cases) {
    Config c;
    c.Jwt = base::config::Jwt{tc.jwt, 5};
    c.Server.emplace();
    c.Crypto.Key = tc.crypto;
    c.Server->MetricsToken = tc.token;
    const std::string err = ValidError(c);
    if (tc.error.empty()) {
      EXPECT_EQ(err, "") << tc.jwt << " / " << tc.crypto << " / " << tc.token;
    } else {
      // Compared as a prefix, so a case may stop before the hint about making a key, as the
      // 33-byte and the invalid base64 cases do.
      EXPECT_EQ(err.rfind(tc.error, 0), 0u) << err;
    }
    for (const auto& secret : {tc.jwt, tc.crypto, tc.token}) {
      // Empty secrets must be skipped: find with an empty string returns 0, which would look like
      // a leaked secret.
      if (!secret.empty()) {
        EXPECT_EQ(err.find(secret), std::string::npos) << "the message shows no secret";
      }
    }
  }
}

// The redis section of an existing file counts only once the cluster switch is on.
TEST(ConfigValid, ClusterNeedsAUsableRedisSection) {
  Config c = LoadText("jwt: {key: jwt-key-0123456789abcdef-0123456789, expire-time: 5}\nserver: {port: 1}\nredis: {host: '', port: 0}\n");
  EXPECT_FALSE(c.Cluster.Enable);
  EXPECT_EQ(c.Cluster.KeyPrefix, "quillon:");
  // The empty redis host and the port of 0 are accepted while the cluster is off.
  EXPECT_EQ(ValidError(c), "");
  // This file has no redis section at all, so the missing section and an empty host are covered by
  // the same message.
  c = LoadText("jwt: {key: jwt-key-0123456789abcdef-0123456789, expire-time: 5}\nserver: {port: 1}\ncluster: {enable: true, key-prefix: 'q1:'}\n");
  EXPECT_TRUE(c.Cluster.Enable);
  EXPECT_EQ(c.Cluster.KeyPrefix, "q1:");
  EXPECT_EQ(ValidError(c), "config.yml之 [cluster.enable] 需要 [redis.host]");
  c.Redis.emplace();
  c.Redis->Host = "127.0.0.1";
  // With the cluster on, redis.port may not be 0, whereas server.port may. The later steps show
  // the order of the checks: host, port, db, then key-prefix.
  EXPECT_EQ(ValidError(c), "config.yml之 [redis.port] 超出范围: 0");
  c.Redis->Port = 6379;
  c.Redis->Db = -1;
  EXPECT_EQ(ValidError(c), "config.yml之 [redis.db] 不能为负: -1");
  c.Redis->Db = 0;
  c.Cluster.KeyPrefix.clear();
  EXPECT_EQ(ValidError(c), "config.yml之 [cluster.key-prefix] 不能为空");
  c.Cluster.KeyPrefix = "q:";
  EXPECT_EQ(ValidError(c), "");
}

TEST(CmdLine, ConfigPathIsMadeAbsolute) {
  std::string cwd = std::filesystem::current_path().string();
  auto parse = [](std::vector<std::string> a) { return base::config::ParseCmdLine(a); };
  EXPECT_EQ(parse({}).param.ConfigFilePath, cwd + "/config.yml");
  // The path is joined to the working directory and cleaned, so "conf/../my.yml" loses the pair
  // conf/.. in the result.
  EXPECT_EQ(parse({"-e", "conf/../my.yml"}).param.ConfigFilePath, cwd + "/my.yml");
  // Flags work with one dash or two, and the value may follow "=" or be the next argument.
  EXPECT_EQ(parse({"-e=/etc/q//c.yml"}).param.ConfigFilePath, "/etc/q/c.yml");
  EXPECT_EQ(parse({"--e", "/a.yml"}).param.ConfigFilePath, "/a.yml");
  EXPECT_TRUE(parse({"-h"}).help);
  EXPECT_TRUE(parse({"--help"}).help);
  auto admin = parse({"--create-admin", "root", "-e", "/x.yml"});
  EXPECT_EQ(admin.param.CreateAdmin.value_or(""), "root");
  EXPECT_EQ(admin.param.ConfigFilePath, "/x.yml");
  EXPECT_FALSE(parse({}).param.CreateAdmin);
  auto check = parse({"-e", "/c.yml", "--check"});
  EXPECT_TRUE(check.check);
  EXPECT_FALSE(check.version);
  EXPECT_EQ(check.param.ConfigFilePath, "/c.yml");
  EXPECT_TRUE(parse({"--version"}).version);
  EXPECT_FALSE(parse({}).check);
  EXPECT_FALSE(check.strict);
  EXPECT_TRUE(parse({"--check", "--strict"}).strict);
  EXPECT_TRUE(parse({"--strict", "-check"}).strict);
  auto print = parse({"--print-config", "--set", "server.port=1", "--set=mysql.config=a=b"});
  EXPECT_TRUE(print.printConfig);
  // Repeated --set flags add up in the order given. In --set=mysql.config=a=b only the first "="
  // ends the flag's name, so the value keeps the others.
  EXPECT_EQ(print.settings, (std::vector<std::string>{"server.port=1", "mysql.config=a=b"}));
}

TEST(CmdLine, BadUsageIsRefused) {
  // The list covers missing and empty values, unknown flags, stray words, and values given to
  // switches. It also has flags without their partner: --strict needs --check, and --set needs
  // --print-config.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-e"}, {"-x"}, {"stray"}, {"--create-admin"}, {"--create-admin="}, {"--", "stray"},
           {"--check=yes"}, {"--version=1"}, {"--strict"}, {"--check", "--strict=1"},
           {"--strict", "--create-admin", "root"}, {"--set", "server.port=1"}, {"--print-config", "--set", "port"},
           {"--print-config=1"}}) {
    EXPECT_THROW(base::config::ParseCmdLine(args), std::invalid_argument) << args[0];
  }
  EXPECT_NE(base::config::Usage("quillon").find("配置文件路径，默认为可执行文件目录"), std::string::npos);
}

// Secrets from the environment replace the file's values; empty variables count as unset.
TEST(ConfigEnvironment, SecretsReplaceTheFilesValuesAndAreNamed) {
  struct Case {
    const char* yaml;
    std::vector<std::pair<std::string, std::string>> env;
    std::string jwtKey, cryptoKey, mysqlPassword;
    // The names come in a fixed order, not that of the variables: the second case supplies MYSQL
    // before CRYPTO, yet CRYPTO is named first. A variable that was empty or had no section to go
    // into is not named.
    std::vector<std::string> named;
    std::string metricsToken;
  } cases[] = {
      {"jwt:\n  key: file-jwt\n  expire-time: 5\nmysql:\n  password: file-pw\ncrypto:\n  key: file-crypto\n",
       {},
       "file-jwt", "file-crypto", "file-pw", {}, ""},
      {"jwt:\n  key: file-jwt\n  expire-time: 5\nmysql:\n  password: file-pw\n",
       {{"QUILLON_JWT_KEY", "env-jwt"}, {"QUILLON_MYSQL_PASSWORD", "env-pw"}, {"QUILLON_CRYPTO_KEY", "env-crypto"}},
       "env-jwt", "env-crypto", "env-pw", {"QUILLON_JWT_KEY", "QUILLON_CRYPTO_KEY", "QUILLON_MYSQL_PASSWORD"}, ""},
      // An empty variable (a placeholder line of an environment file) leaves the file's value.
      {"jwt:\n  key: file-jwt\n  expire-time: 5\n",
       {{"QUILLON_JWT_KEY", ""}, {"QUILLON_MYSQL_PASSWORD", "env-pw"}},
       "file-jwt", "", "env-pw", {"QUILLON_MYSQL_PASSWORD"}, ""},
      // The metrics token goes into a server section; without one the config is refused anyway.
      {"jwt:\n  key: file-jwt\n  expire-time: 5\nserver:\n  metrics-token: file-token\n",
       {{"QUILLON_METRICS_TOKEN", "env-token"}},
       "file-jwt", "", "", {"QUILLON_METRICS_TOKEN"}, "env-token"},
      {"jwt:\n  key: file-jwt\n  expire-time: 5\n", {{"QUILLON_METRICS_TOKEN", "env-token"}}, "file-jwt", "", "", {}, ""},
  };
  for (const auto& tc : cases) {
    Config c = LoadText(tc.yaml);
    // The lookup is passed as a lambda without captures, which a plain function pointer can hold,
    // so it has to reach the case through a static. A static is initialized once, hence the
    // separate assignment on each pass.
    static const std::vector<std::pair<std::string, std::string>>* env;
    env = &tc.env;
    base::config::ApplyEnvironment(c, [](const char* name) -> const char* {
      for (const auto& [k, v] : *env)
        if (k == name) return v.c_str();
      // Null stands for a variable that is not set, as with getenv; the third case covers one that
      // is set but empty.
      return nullptr;
    });
    ASSERT_TRUE(c.Jwt);
    EXPECT_EQ(c.Jwt->Key, tc.jwtKey) << tc.yaml;
    EXPECT_EQ(c.Crypto.Key, tc.cryptoKey) << tc.yaml;
    // The third case has no mysql section in its file, so the password from the environment has to
    // create one. The metrics token differs: without a server section it is dropped.
    EXPECT_EQ(c.Mysql ? c.Mysql->Password : "", tc.mysqlPassword) << tc.yaml;
    EXPECT_EQ(c.FromEnvironment, tc.named) << tc.yaml;
    EXPECT_EQ(c.Server ? c.Server->MetricsToken : "", tc.metricsToken) << tc.yaml;
  }
}

// The key from the environment satisfies the start-up check of a file that leaves it empty.
TEST(ConfigEnvironment, InitConfigTakesTheKeyFromTheEnvironment) {
  TempDir d;
  const std::string path = d.Write("c.yml", "server:\n  port: 1\njwt:\n  expire-time: 5\n");
  // The shell running the tests may set these variables: set aside here.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  // Each known variable is cleared, not just the one under test, since another left set would add
  // its name to FromEnvironment and break the last check.
  for (const auto& s : base::config::kEnvSecrets) {
    const std::string name(s.variable);
    const char* v = std::getenv(name.c_str());
    // The value is copied before unsetenv, after which the pointer from getenv may no longer be
    // valid. nullopt records a variable that was unset, so that restoring does not leave it set to
    // an empty string.
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(name.c_str());
  }
  ::setenv("QUILLON_JWT_KEY", "from-env-0123456789abcdef-0123456789", 1);
  base::config::CmdConfigParam p;
  p.ConfigFilePath = path;
  auto restore = [&] {
    for (const auto& [name, v] : saved) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  };
  try {
    base::config::InitConfig(p);
  } catch (...) {
    // The environment belongs to the whole process, so it is put back before the exception goes on
    // to fail the test; otherwise later tests would run with the changed variables.
    restore();
    throw;
  }
  restore();
  // Read after the environment was restored, which shows that InitConfig stored the value rather
  // than looking it up again on access.
  EXPECT_EQ(base::config::Conf().Jwt->Key, "from-env-0123456789abcdef-0123456789");
  EXPECT_EQ(base::config::Conf().FromEnvironment, std::vector<std::string>{"QUILLON_JWT_KEY"});
}

}  // namespace
