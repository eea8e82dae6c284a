/*
 * Builds the process's configuration tree at start-up and holds the path and command-line helpers
 * around it. ParseCmdLine turns the arguments into a CmdLine with the configuration path made
 * absolute. InitConfig loads the file at such a path into a local Config, lays the environment's
 * secrets over it, validates the result and publishes it through SetConf, after which readers get
 * it from Conf(). The Visit methods pair YAML keys with fields, and the Valid methods stop at the
 * first bad value. The tree, its published flag and the kept parameters are process-wide and
 * unlocked, so publishing belongs before other threads start reading.
 */
#include "base/config/config.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/utils/assert/assert.hpp"
#include "base/utils/base64.hpp"
#include "base/utils/secret.hpp"
#include "base/utils/strings.hpp"
#include "base/utils/yml.hpp"

namespace base::config {

// ---------------------------------------------------------------- accessors

std::string App::GetAppInfo() const { return fmt::format("[{}:{}]", Name, Version); }

std::string Server::GetPort() const { return fmt::format(":{}", Port); }

// The port needs a colon of its own, so an IPv6 address is bracketed first: "::1" with port 8080
// gives "[::1]:8080". An address already in brackets is used as it stands.
std::string Server::ListenAddress() const {
  if (Address.empty()) return GetPort();
  const bool bare6 = Address.find(':') != std::string::npos && Address.front() != '[';
  return bare6 ? fmt::format("[{}]:{}", Address, Port) : fmt::format("{}:{}", Address, Port);
}

// The "?" is written even when Config is empty.
std::string Mysql::Dsn() const {
  return Username + ":" + Password + "@tcp(" + Host + ")/" + DbName + "?" + Config;
}

// The name is joined under the directory even if it starts with a slash. With both fields empty,
// ".//default.log" is cleaned to "default.log", which stays relative to the working directory.
std::string LogFile::GetFilename() const {
  std::string dir = Path.empty() ? "./" : Path;
  std::string name = Name.empty() ? "default.log" : Name;
  return CleanPath(dir + "/" + name);
}

// Works on the text alone, so symbolic links are not followed: "a/../b" becomes "b" whatever "a"
// is on disk. The collected parts are views into p, copied only when the result is joined.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes p.size() so that the last element is handled too; i then becomes size + 1
  // and ends the loop. For "a/" the second pass starts at 2, the size, and sees an empty element.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // Only a real name can be cancelled; a ".." that was kept stays, so "../.." remains two
      // levels up. In a rooted path a ".." at the top is dropped: "/a/../../b" gives "/b", while
      // "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Reached when a relative path cancels itself out, as "a/.." does.
  if (out.empty()) out = ".";
  return out;
}

// An absolute path never asks for the working directory. An empty path yields the working
// directory itself.
std::string AbsPath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return CleanPath(p);
  std::string cwd(PATH_MAX, '\0');
  // The fallback returns p exactly as given, neither absolute nor cleaned.
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return std::string(p);
  // The buffer is PATH_MAX bytes of zeros; cutting it at the terminator keeps the padding out of
  // the joined path.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return CleanPath(cwd + "/" + std::string(p));
}

// ---------------------------------------------------------------- sections: keys and checks

namespace {

// An IPv4 address in dotted form or an IPv6 address, bare or in brackets. Host names are refused:
// a name may stand for several addresses while the listener binds one of them.
bool IsIpLiteral(std::string_view a) {
  if (a.find('\0') != std::string_view::npos) return false;
  std::string text(a);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
    in6_addr v6{};
    return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
  }
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// How to give a secret that was refused: where it may come from and how to make one.
std::string SecretHint(std::string_view variable) {
  return fmt::format("(也可由环境变量 {} 给出); 可用 openssl rand -base64 32 生成", variable);
}

// The message reports the length, never the secret itself. Length is counted in bytes: 31 is
// refused, 32 passes.
void SecretLongEnough(std::string_view key, std::string_view variable, std::size_t bytes) {
  utils::Require(bytes >= kMinSecretBytes, "config.yml之 [{}] 太短: 需要至少 {} 字节, 现为 {} 字节 {}", key,
                 kMinSecretBytes, bytes, SecretHint(variable));
}

}  // namespace

void App::Visit(KeyVisitor& k) {
  k.Text("name", Name, "application name, shown as [name:version] in the start-up log line");
  k.Text("version", Version, "application version");
}

void Tls::Visit(KeyVisitor& k) {
  k.Bool("enable", Enable, "serve HTTPS instead of HTTP");
  k.Text("key-file", KeyFile, "private key file (PEM)");
  k.Text("cert-file", CertFile, "certificate file (PEM)");
}

void Static::Visit(KeyVisitor& k) {
  k.Text("relative-path", RelativePath, "URL path prefix");
  k.Text("root", Root, "directory on disk");
}

void StaticFile::Visit(KeyVisitor& k) {
  k.Text("relative-path", RelativePath, "URL path");
  k.Text("filepath", Filepath, "file on disk");
}

void Server::Visit(KeyVisitor& k) {
  k.Int("port", Port, "TCP port to listen on; 0: the system picks a free one");
  k.Text("address", Address, "IPv4 or IPv6 address to listen on (\"127.0.0.1\", \"::1\"); empty: every interface");
  // No field is bound to this key, as the value is only checked. The empty string is in the list,
  // so a blank model passes.
  k.Ignored("model", {"", "debug", "release", "test"},
            "ignored (kept for older files): debug, release or test; any other value stops start-up");
  k.Bool("cors", Cors, "answer with cross-origin headers (and 204 to every OPTIONS request)");
  k.Section("tls", Tls, "HTTPS; without this section: plain HTTP");
  k.List("static", Static,
         "directories served as static files, in order; each item: relative-path (URL prefix), root (directory)");
  k.List("static-file", StaticFile,
         "single files served at fixed URL paths; each item: relative-path (URL path), filepath (file)");
  // This default depends on the machine's core count, so it is handed over explicitly, unlike the
  // fixed defaults of the other keys.
  k.Int("io-threads", IoThreads, "threads running network I/O; empty: one per core", DefaultIoThreads());
  k.Int("worker-threads", WorkerThreads, "threads running handlers (their blocking calls)");
  k.UInt64("max-body-size", MaxBodySize, "largest request body, bytes");
  k.UInt64("max-json-body-size", MaxJsonBodySize, "largest body sent as JSON, bytes");
  k.UInt64("max-body-memory", MaxBodyMemory, "memory held by all bodies being received, bytes");
  k.Bool("metrics", Metrics, "count requests and serve /metrics; false switches both off");
  k.Text("metrics-address", MetricsAddress,
         "serve /metrics without a token on a listener of its own (\"127.0.0.1:9464\"); empty: none");
  k.Text("metrics-token", MetricsToken,
         "secret (or QUILLON_METRICS_TOKEN), 32 bytes or more: /metrics on the main port with "
         "\"Authorization: Bearer <token>\"; empty: not served there");
  k.Text("temp-dir", TempDir, "where large request bodies are spilled; empty: $TMPDIR or /tmp");
  k.UInt64("body-spill-size", BodySpillSize, "multipart bodies past this many bytes go to a file");
}

void Server::Valid() const {
  using utils::Require;
  // Port 0 is allowed because it asks the system for a free port; 65536 is the first value refused
  // at the top.
  Require(Port >= 0 && Port <= 65535, "config.yml之 [server.port] 超出范围: {}", Port);
  Require(Address.empty() || IsIpLiteral(Address),
          "config.yml之 [server.address] 必须是 IPv4 或 IPv6 地址 (不接受主机名; 留空则监听所有网卡): {}",
          utils::EscapeNonAscii(Address));
  // The thread counts are signed, so this also refuses negative values.
  Require(IoThreads > 0, "config.yml之 [server.io-threads] 必须大于0");
  Require(WorkerThreads > 0, "config.yml之 [server.worker-threads] 必须大于0");
  // Zero is refused for the size limits, so it cannot be used to mean "no limit".
  Require(MaxBodySize > 0, "config.yml之 [server.max-body-size] 必须大于0");
  Require(MaxJsonBodySize > 0, "config.yml之 [server.max-json-body-size] 必须大于0");
  Require(MaxBodyMemory > 0, "config.yml之 [server.max-body-memory] 必须大于0");
  // An empty token is a valid choice that turns the endpoint off on the main port, so the length
  // matters only once a token is given.
  if (!MetricsToken.empty()) SecretLongEnough("server.metrics-token", "QUILLON_METRICS_TOKEN", MetricsToken.size());
}

void Jwt::Visit(KeyVisitor& k) {
  k.Text("key", Key, "required secret (or QUILLON_JWT_KEY), 32 bytes or more: signs sign-in tokens");
  k.UInt64("expire-time", ExpireTime, "required: minutes a token (and its cached permission codes) lives; 0 counts as absent");
}

void Jwt::Valid() const {
  using utils::Require;
  // Tested before the length so that a missing key gets its own message instead of one about 0
  // bytes.
  Require(!Key.empty(), "config.yml之 [jwt.key] 不能为空");
  SecretLongEnough("jwt.key", "QUILLON_JWT_KEY", Key.size());
  // Zero is also the field's default, so this catches a file that leaves the key out.
  Require(ExpireTime != 0, "config.yml之 [jwt.expire-time] 不能为空");
}

// This section has no Valid of its own: Cluster::Valid checks it, and only with clustering on, so
// an unused section with port 0 does not stop start-up.
void Redis::Visit(KeyVisitor& k) {
  k.Text("host", Host, "address of the Redis the instances share (read only with cluster.enable)");
  k.Int("port", Port, "its port");
  k.Text("password", Password, "secret: its password; empty: none");
  k.Int("db", Db, "database number");
}

void Mysql::Visit(KeyVisitor& k) {
  k.Text("host", Host,
         "console database server, host or host:port; or host:port,host:port,... tried in order (the first "
         "that answers serves each new connection)");
  k.Text("config", Config, "connection options in URL query form (charset, loc, timeout, readTimeout)");
  k.TextList("session", Session,
             "session variables set on every new connection, as name=value (e.g. wsrep_sync_wait=1); the name a "
             "plain identifier, the value sent as a literal");
  k.Text("db-name", DbName, "required: the console database");
  k.Text("username", Username, "user name");
  k.Text("password", Password, "secret (or QUILLON_MYSQL_PASSWORD): the user's password");
  k.Int("max-idle-conns", MaxIdleConns, "idle connections kept; 0: none");
  k.Int("max-open-conns", MaxOpenConns, "open connections at most; 0: no limit");
  k.Bool("log-mode", LogMode, "kept for older files; nothing reads it");
  k.Text("log-zap", LogZap, "kept for older files; nothing reads it");
}

void LogFile::Visit(KeyVisitor& k) {
  k.Text("name", Name, "file name; empty: default.log");
  k.Text("path", Path, "directory; empty: ./");
}

void Log::Visit(KeyVisitor& k) {
  k.Text("level", Level, "lowest level written: panic, fatal, error, warn, info, debug, trace; empty: debug");
  k.Section("file", File, "write the log to this file instead of standard error");
}

void Captcha::Visit(KeyVisitor& k) { k.Bool("enable", Enable, "false skips the captcha check at sign-in"); }

void Geoip::Visit(KeyVisitor& k) { k.Text("url", Url, "base address of the sign-in region lookup; empty skips it"); }

void Crypto::Visit(KeyVisitor& k) {
  k.Text("key", Key,
         "secret (or QUILLON_CRYPTO_KEY): base64 of 32 bytes protecting stored credentials; empty: derived from "
         "jwt.key");
}

// crypto.key is the key itself, base64-coded: exactly 32 bytes once decoded.
void Crypto::Valid() const {
  if (Key.empty()) return;  // derived from jwt.key
  // A 32-byte key is 44 characters of padded base64. A 32-character passphrase that happens to be
  // valid base64 decodes to 24 bytes and is refused.
  auto bytes = utils::Base64Decode(Key);
  const std::size_t n = bytes ? bytes->size() : 0;
  // The decoded copy is wiped before the check below, which may raise, so the raw key does not
  // linger in freed memory on either path. Only its length is needed from here on.
  if (bytes) OPENSSL_cleanse(bytes->data(), bytes->size());
  utils::Require(bytes && n == utils::SecretBox::kKeyBytes,
                 "config.yml之 [crypto.key] 无效: 必须是 32 字节密钥的 base64, 而它{} {}; 留空则由 jwt.key 派生",
                 bytes ? fmt::format("解码后为 {} 字节", n) : std::string("不是有效的 base64"),
                 SecretHint("QUILLON_CRYPTO_KEY"));
}

void Ssh::Visit(KeyVisitor& k) {
  k.Text("known-hosts", KnownHosts, "host keys of the machines");
  k.Text("host-key-policy", HostKeyPolicy, "accept-new (unknown keys are added) or strict (refused)");
  k.Int("handshake-timeout", HandshakeTimeout, "seconds for key exchange and login");
  k.Int("request-timeout", RequestTimeout, "seconds for one request on a connection");
}

void Ssh::Valid() const {
  using utils::Require;
  // The comparison is exact, so "Strict" stops start-up instead of falling back to another policy.
  Require(HostKeyPolicy == "accept-new" || HostKeyPolicy == "strict",
          "config.yml之 [ssh.host-key-policy] 只能是 accept-new 或 strict: {}", HostKeyPolicy);
  Require(HandshakeTimeout > 0, "config.yml之 [ssh.handshake-timeout] 必须大于0");
  Require(RequestTimeout > 0, "config.yml之 [ssh.request-timeout] 必须大于0");
}

void Cluster::Visit(KeyVisitor& k) {
  k.Bool("enable", Enable, "several instances share captchas, limits and sessions through the redis section");
  k.Text("key-prefix", KeyPrefix, "every shared key and the channel start with it");
}

// The redis section is a sibling in the tree, so the caller passes it in.
void Cluster::Valid(const std::optional<config::Redis>& redis) const {
  using utils::Require;
  if (!Enable) return;
  // Must stay ahead of the next checks: their message arguments dereference redis even when the
  // check passes, and rely on this one having raised for an absent section.
  Require(redis.has_value() && !redis->Host.empty(), "config.yml之 [cluster.enable] 需要 [redis.host]");
  // Unlike server.port, 0 is refused here, since this port is connected to and not listened on.
  Require(redis->Port > 0 && redis->Port <= 65535, "config.yml之 [redis.port] 超出范围: {}", redis->Port);
  Require(redis->Db >= 0, "config.yml之 [redis.db] 不能为负: {}", redis->Db);
  Require(!KeyPrefix.empty(), "config.yml之 [cluster.key-prefix] 不能为空");
}

// FromEnvironment and UnknownKeys are left out on purpose: they are results of loading, not keys a
// file can set.
void Config::Visit(KeyVisitor& k) {
  k.Section("app", App, "application identity; without it the start-up log line has no [name:version]");
  k.Section("server", Server, "the HTTP server (required)");
  k.Section("jwt", Jwt, "sign-in tokens (required)");
  k.Section("redis", Redis, "the Redis that instances share with cluster.enable (managed Redis servers are kept in the database)");
  k.Section("mysql", Mysql, "the console database (required)");
  k.Section("log", Log, "the log; without it: level debug, standard error");
  k.Section("captcha", Captcha, "sign-in captcha");
  k.Section("geoip", Geoip, "region of a sign-in's address");
  k.Section("crypto", Crypto, "stored credentials of machines, databases and Redis servers");
  k.Section("cluster", Cluster, "several instances behind one address");
  k.Section("ssh", Ssh, "connections to the machines");
}

void Config::Valid() const {
  using utils::Require;
  // Each required section is tested for presence before it is dereferenced, so the order of these
  // pairs matters.
  Require(Jwt.has_value(), "配置文件的[jwt]信息不能为空");
  Jwt->Valid();
  // Without a server section there is nothing to serve; refuse rather than guess a port.
  Require(Server.has_value(), "配置文件的[server]信息不能为空");
  Server->Valid();
  // Comes after the jwt checks: an empty crypto.key falls back to jwt.key, which has by now been
  // found long enough.
  Crypto.Valid();
  Ssh.Valid();
  Cluster.Valid(Redis);
}

// ---------------------------------------------------------------- command line

CmdLine ParseCmdLine(const std::vector<std::string>& args) {
  CmdLine out;
  // Kept as typed until the loop ends, so the last of several -e options wins and only that one is
  // made absolute.
  std::string path(kDefaultConfigPath);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // No positional arguments exist, so "--" may only come last.
    if (a == "--") {
      if (i + 1 < args.size()) throw std::invalid_argument("unexpected argument: " + args[i + 1]);
      break;
    }
    // This also refuses an empty argument and a lone "-".
    if (a.size() < 2 || a[0] != '-') throw std::invalid_argument("unexpected argument: " + a);
    // Options take one or two leading dashes and their value either next or after '='.
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // Splits at the first "=" only: "--set=server.port=80" gives the name "set" and the value
    // "server.port=80".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Without an inline value this advances i past the next argument, whatever it looks like, so a
    // branch must call it at most once. An inline value counts even when empty.
    auto takeValue = [&]() -> std::string {
      if (value) return *value;
      if (i + 1 >= args.size()) throw std::invalid_argument("flag needs an argument: " + a);
      return args[++i];
    };
    if (name == "h" || name == "help") {
      // Returns at once: later arguments are not looked at, the flag combinations below are not
      // checked, and ConfigFilePath stays empty.
      out.help = true;
      return out;
    } else if (name == "version") {
      if (value) throw std::invalid_argument("flag takes no value: --version");
      out.version = true;
    } else if (name == "check") {
      if (value) throw std::invalid_argument("flag takes no value: --check");
      out.check = true;
    } else if (name == "strict") {
      if (value) throw std::invalid_argument("flag takes no value: --strict");
      out.strict = true;
    } else if (name == "print-config") {
      if (value) throw std::invalid_argument("flag takes no value: --print-config");
      out.printConfig = true;
    } else if (name == "set") {
      std::string setting = takeValue();
      if (setting.find('=') == std::string::npos)
        throw std::invalid_argument("flag needs section.key=value: --set " + setting);
      out.settings.push_back(std::move(setting));
    } else if (name == "settings") {
      out.settingsFiles.push_back(takeValue());
    } else if (name == "e") {
      path = takeValue();
    } else if (name == "create-admin") {
      std::string admin = takeValue();
      // Thanks to this check, a CreateAdmin that is set holds a non-empty name.
      if (admin.empty()) throw std::invalid_argument("flag needs a non-empty account name: --create-admin");
      out.param.CreateAdmin = std::move(admin);
    } else {
      throw std::invalid_argument("flag provided but not defined: " + a);
    }
  }
  // The combinations are checked after the loop so that the order of flags does not matter:
  // "--strict --check" works like "--check --strict".
  if (out.strict && !out.check) throw std::invalid_argument("flag --strict is used with --check only");
  if ((!out.settings.empty() || !out.settingsFiles.empty()) && !out.printConfig)
    throw std::invalid_argument("flags --set and --settings are used with --print-config only");
  out.param.ConfigFilePath = AbsPath(path);
  return out;
}

std::string Usage(std::string_view program) {
  // The three placeholders take program, the path help and the default path in that order. A
  // literal brace added to this text would have to be doubled.
  return fmt::format(
      "Usage of {}:\n"
      "  -e PATH\n"
      "        {} (default \"{}\")\n"
      "  --create-admin NAME\n"
      "        创建管理员账号 NAME 后退出\n"
      "  --check\n"
      "        检查配置文件与控制台数据库 (表与列) 后退出, 正常时退出码为 0\n"
      "  --strict\n"
      "        与 --check 同用: 未知的配置项也算作问题\n"
      "  --print-config\n"
      "        输出带注释的配置样例 (每个配置项及其默认值) 后退出\n"
      "  --set SECTION.KEY=VALUE\n"
      "        与 --print-config 同用, 可重复: 样例中该项取此值 (列表项如 server.static[0].root=DIR)\n"
      "  --settings FILE\n"
      "        与 --print-config 同用: 从文件 (- 为标准输入) 逐行读取 SECTION.KEY=VALUE, 先于 --set\n"
      "  --version\n"
      "        显示版本后退出\n"
      "  -h, --help\n"
      "        显示本帮助\n",
      program, kConfigPathHelp, kDefaultConfigPath);
}

std::vector<std::string> ReadSettingsFile(const std::string& path) {
  std::ifstream file;
  // Points at standard input or at the local stream above, which outlives the loop, so both
  // sources share one reader.
  std::istream* in = &std::cin;
  if (path != "-") {
    file.open(path);
    if (!file) throw std::invalid_argument("cannot read the settings file " + path);
    in = &file;
  }
  std::vector<std::string> out;
  for (std::string line; std::getline(*in, line);) {
    // Drops the carriage return of files with CRLF line ends. It has to come before the empty
    // test, or a blank line would arrive as a lone "\r".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    // The "=" is not checked here, unlike for --set. Moving out of line is fine because getline
    // clears it before the next read.
    out.push_back(std::move(line));
  }
  return out;
}

// ---------------------------------------------------------------- process-wide state

namespace {
// A function-local static is built on first use, so Conf() works even when called while other
// globals are still being initialised.
Config& ConfStorage() {
  static Config c;
  return c;
}
bool confSet = false;
CmdConfigParam cmdParam;
}  // namespace

const Config& Conf() { return ConfStorage(); }

// The new tree is moved into the existing object, so a reference taken from Conf() earlier stays
// valid and shows the new values. The flag is set last, after the assignment has succeeded.
void SetConf(Config c) {
  if (confSet) throw std::logic_error("the configuration is published once");
  ConfStorage() = std::move(c);
  confSet = true;
}

const CmdConfigParam& GetCmdConfigParam() { return cmdParam; }

// The lookup is a parameter, so a caller can supply variables from somewhere other than the real
// environment.
void ApplyEnvironment(Config& c, const char* (*getenv)(const char*)) {
  for (const EnvSecret& s : kEnvSecrets) {
    // A string_view carries no promise of a terminator, so a std::string is made for the C
    // interface.
    const char* v = getenv(std::string(s.variable).c_str());
    if (v == nullptr || *v == '\0') continue;
    if (s.key == "jwt.key") {
      // A section created here holds only the key; its ExpireTime is 0, which Jwt::Valid still
      // refuses.
      if (!c.Jwt) c.Jwt.emplace();
      c.Jwt->Key = v;
    } else if (s.key == "crypto.key") {
      c.Crypto.Key = v;
    } else if (s.key == "mysql.password") {
      if (!c.Mysql) c.Mysql.emplace();
      c.Mysql->Password = v;
    } else if (s.key == "server.metrics-token") {
      // Skips the recording below as well, so a token that was not applied is not reported as
      // taken.
      if (!c.Server) continue;
      c.Server->MetricsToken = v;
    }
    // Reached for every other non-empty variable, so a new entry in kEnvSecrets needs its own
    // branch above, or it would be recorded without replacing anything.
    c.FromEnvironment.emplace_back(s.variable);
  }
}

void InitConfig(const CmdConfigParam& param) {
  cmdParam = param;
  // Filled and checked as a local, so a failure at any step leaves the published tree untouched.
  Config c;
  try {
    utils::LoadYml(param.ConfigFilePath, c);
  } catch (const utils::YmlError& e) {
    // Adds the file's path, which tells the reader which configuration was tried.
    throw utils::PlainTextError(fmt::format("读取配置文件[{}]失败: {}", param.ConfigFilePath, e.what()));
  }
  // Must run before Valid, so that a secret given only in the environment satisfies the
  // required-key checks. The lambda captures nothing and therefore converts to the plain function
  // pointer.
  ApplyEnvironment(c, [](const char* name) -> const char* { return std::getenv(name); });
  c.Valid();
  SetConf(std::move(c));
}

}  // namespace base::config
