#pragma once
// The configuration tree read from config.yml at start-up. Published once as Conf() and only read
// afterwards, so readers need no lock.
//
// Keys are matched exactly. A key given as YAML null counts as absent. Unknown keys are ignored
// by the decoding but named in Config::UnknownKeys, so a typo does not pass unnoticed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/config/keys.hpp"

namespace YAML {
class Node;
}

namespace base::config {

// Each section lists its keys once, in Visit: decoding, the printed sample and the unknown-key
// check all read that one list (see keys.hpp). Valid holds the section's own start-up checks.

struct App {
  std::string Name;
  std::string Version;
  // "[name:version]"
  std::string GetAppInfo() const;
  void Visit(KeyVisitor& k);
  bool operator==(const App&) const = default;
};

struct Tls {
  bool Enable = false;
  std::string KeyFile;   // key-file
  std::string CertFile;  // cert-file
  void Visit(KeyVisitor& k);
  bool operator==(const Tls&) const = default;
};

struct Static {
  std::string RelativePath;  // relative-path
  std::string Root;
  void Visit(KeyVisitor& k);
  bool operator==(const Static&) const = default;
};

struct StaticFile {
  std::string RelativePath;  // relative-path
  std::string Filepath;
  void Visit(KeyVisitor& k);
  bool operator==(const StaticFile&) const = default;
};

inline int DefaultIoThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

struct Server {
  int Port = 0;
  // address: the IPv4 or IPv6 address to listen on ("127.0.0.1", "::1"); empty: every interface.
  std::string Address;
  // `model` is accepted (debug, release or test, as before) and dropped: the HTTP layer has one
  // mode, so nothing it selected changed how requests are served.
  bool Cors = false;
  std::optional<config::Tls> Tls;
  std::vector<config::Static> Static;
  std::vector<config::StaticFile> StaticFile;  // static-file
  // Beyond the documented keys:
  int IoThreads = DefaultIoThreads();       // io-threads
  int WorkerThreads = 64;                   // worker-threads
  std::uint64_t MaxBodySize = 64ull << 20;  // max-body-size, bytes
  std::uint64_t MaxJsonBodySize = 4ull << 20;   // max-json-body-size: bodies sent as JSON
  std::uint64_t MaxBodyMemory = 512ull << 20;   // max-body-memory: all bodies being received
  bool Metrics = true;  // metrics: count requests and serve /metrics
  // metrics-address ("127.0.0.1:9464"): serve /metrics without a token on this listener of its
  // own; empty: no such listener.
  std::string MetricsAddress;
  // metrics-token (or QUILLON_METRICS_TOKEN): /metrics on the main port answers only a request
  // with "Authorization: Bearer <token>"; empty: the main port does not serve it. A secret.
  std::string MetricsToken;
  std::string TempDir;                          // temp-dir: spilled request bodies; empty: $TMPDIR or /tmp
  std::uint64_t BodySpillSize = 1ull << 20;     // body-spill-size: multipart bodies past it go to a file

  // ":port" — listens on every interface.
  std::string GetPort() const;
  // What the listener binds: GetPort() without an address, else "127.0.0.1:port" / "[::1]:port"
  // (the form server.metrics-address is written in).
  std::string ListenAddress() const;
  void Visit(KeyVisitor& k);
  // Raises base::utils::PlainTextError with the first failed check.
  void Valid() const;
  bool operator==(const Server&) const = default;
};

// The shortest jwt.key, crypto.key (decoded) and server.metrics-token taken, in bytes: a shorter
// secret can be guessed or searched for.
inline constexpr std::size_t kMinSecretBytes = 32;

struct Jwt {
  std::string Key;
  std::uint64_t ExpireTime = 0;  // expire-time, minutes
  // Raises base::utils::PlainTextError with the first failed check.
  void Valid() const;
  void Visit(KeyVisitor& k);
  bool operator==(const Jwt&) const = default;
};

// The Redis that several console instances share their state in (read only with cluster.enable;
// managed Redis servers are registered in the database).
struct Redis {
  std::string Host;
  int Port = 0;
  std::string Password;
  int Db = 0;
  void Visit(KeyVisitor& k);
  bool operator==(const Redis&) const = default;
};

struct Mysql {
  std::string Host;      // host or host:port
  std::string Config;    // connection options in URL query form
  std::vector<std::string> Session;  // session: "name=value" set on every new connection
  std::string DbName;    // db-name
  std::string Username;
  std::string Password;
  int MaxIdleConns = 0;  // max-idle-conns; 0: idle connections are not kept
  int MaxOpenConns = 0;  // max-open-conns; 0: no limit
  bool LogMode = false;  // log-mode (kept, unused)
  std::string LogZap;    // log-zap (kept, unused)

  // "username:password@tcp(host)/db-name?config", nothing escaped. Holds the password: never log it.
  std::string Dsn() const;
  void Visit(KeyVisitor& k);
  bool operator==(const Mysql&) const = default;
};

struct LogFile {
  std::string Name;  // default "default.log"
  std::string Path;  // default "./"
  // path and name joined with a slash and cleaned.
  std::string GetFilename() const;
  void Visit(KeyVisitor& k);
  bool operator==(const LogFile&) const = default;
};

struct Log {
  std::string Level;  // empty means debug
  std::optional<LogFile> File;
  void Visit(KeyVisitor& k);
  bool operator==(const Log&) const = default;
};

// Sections beyond the documented file.
struct Captcha {
  bool Enable = true;  // false skips the captcha check at sign-in
  void Visit(KeyVisitor& k);
  bool operator==(const Captcha&) const = default;
};

struct Geoip {
  std::string Url;  // base address of the region lookup; empty skips it
  void Visit(KeyVisitor& k);
  bool operator==(const Geoip&) const = default;
};

struct Crypto {
  std::string Key;  // base64 of 32 bytes protecting stored credentials; empty: derived from jwt.key
  void Visit(KeyVisitor& k);
  void Valid() const;
  bool operator==(const Crypto&) const = default;
};

struct Ssh {
  std::string KnownHosts = "./known_hosts";  // known-hosts
  std::string HostKeyPolicy = "accept-new";  // host-key-policy: "accept-new" or "strict"
  int HandshakeTimeout = 10;                 // handshake-timeout, seconds: key exchange and login
  int RequestTimeout = 30;                   // request-timeout, seconds: one request on a connection
  void Visit(KeyVisitor& k);
  void Valid() const;
  bool operator==(const Ssh&) const = default;
};

// Several instances behind one address: captchas, permission codes, sign-in limits and
// connection invalidations go through the `redis` section's server.
struct Cluster {
  bool Enable = false;
  std::string KeyPrefix = "quillon:";  // key-prefix: every shared key and the channel start with it
  void Visit(KeyVisitor& k);
  // With enable: needs a usable redis section.
  void Valid(const std::optional<config::Redis>& redis) const;
  bool operator==(const Cluster&) const = default;
};

struct Config {
  std::optional<config::App> App;
  std::optional<config::Server> Server;
  std::optional<config::Jwt> Jwt;
  std::optional<config::Redis> Redis;
  std::optional<config::Mysql> Mysql;
  std::optional<config::Log> Log;
  config::Captcha Captcha;
  config::Geoip Geoip;
  config::Crypto Crypto;
  config::Ssh Ssh;
  // Names of the environment variables whose values replaced the file's (see ApplyEnvironment).
  std::vector<std::string> FromEnvironment;
  // Keys of the file that no setting reads, by full path in document order ("server.adress",
  // "server.static[0].bogus"); filled by YmlDecode, whose reads are the one list of known keys.
  std::vector<std::string> UnknownKeys;
  config::Cluster Cluster;

  // Every section, in the order of the file.
  void Visit(KeyVisitor& k);
  // Start-up checks, in order; raises base::utils::PlainTextError with the first failed one.
  void Valid() const;
  bool operator==(const Config&) const = default;
};

// Fills `out` from a parsed YAML document (used by base::utils::LoadYml). Raises
// base::utils::YmlDecodeError on a value of the wrong type or shape.
void YmlDecode(const YAML::Node& doc, Config& out);

// ---------------------------------------------------------------- the sample (--print-config)

// The tree the sample shows: every default, with the sections a file usually has (server, jwt,
// mysql, log) present; app, redis, server.tls and log.file absent (printed commented out).
Config SampleConfig();
// Applies settings "section.key=value" (list items as "server.static[0].root=/x", items in
// order) onto `c`, decoded as a file's values are. Raises std::invalid_argument naming an unknown
// key, a malformed setting or a value of the wrong type.
void ApplySettings(Config& c, const std::vector<std::string>& settings);
// `c` as annotated YAML: one comment per key, absent optional sections commented out. Decoding
// the text gives `c` again (its sections and values).
std::string PrintConfig(const Config& c);
// What `quillon --print-config [--set S]...` writes: SampleConfig with the settings applied.
std::string PrintSample(const std::vector<std::string>& settings = {});

// The command line.
struct CmdConfigParam {
  std::string ConfigFilePath;              // -e, absolute
  std::optional<std::string> CreateAdmin;  // --create-admin NAME
};

struct CmdLine {
  CmdConfigParam param;
  bool help = false;     // -h / --help
  bool version = false;  // --version
  bool check = false;    // --check: check the config and the console database, then exit
  bool strict = false;   // --strict (with --check only): unknown keys fail the check
  bool printConfig = false;           // --print-config: write the annotated sample, then exit
  std::vector<std::string> settings;  // --set section.key=value (with --print-config only)
  // --settings FILE ("-": standard input), one setting a line: kept off the command line, where
  // any user of the machine could read a secret. Applied before the --set ones.
  std::vector<std::string> settingsFiles;
};

// The settings of a --settings file: one "section.key=value" a line; empty lines and lines
// starting with "#" are skipped. Raises std::invalid_argument when the file cannot be read.
std::vector<std::string> ReadSettingsFile(const std::string& path);

inline constexpr std::string_view kDefaultConfigPath = "./config.yml";
inline constexpr std::string_view kConfigPathHelp = "配置文件路径，默认为可执行文件目录";

// Parses the arguments after the program name. Raises std::invalid_argument with a clear text on
// an unknown option, a missing value or a stray argument.
CmdLine ParseCmdLine(const std::vector<std::string>& args);
// The help text printed for -h.
std::string Usage(std::string_view program);

// Secrets may come from the environment instead of the file, so the file can be readable
// configuration while the secrets come from a unit's credentials or an orchestrator. Each
// variable that is set and not empty replaces its key (creating the section when absent, except
// the server section: without one the configuration is refused anyway).
struct EnvSecret {
  std::string_view variable;  // QUILLON_JWT_KEY
  std::string_view key;       // jwt.key
};
inline constexpr EnvSecret kEnvSecrets[] = {
    {"QUILLON_JWT_KEY", "jwt.key"},
    {"QUILLON_CRYPTO_KEY", "crypto.key"},
    {"QUILLON_MYSQL_PASSWORD", "mysql.password"},
    {"QUILLON_METRICS_TOKEN", "server.metrics-token"},
};
// Applies kEnvSecrets from `getenv` and records the names taken in c.FromEnvironment.
void ApplyEnvironment(Config& c, const char* (*getenv)(const char*));

// Reads and decodes the file of `param`, applies the environment's secrets, validates the tree
// and publishes it as Conf(). Raises
// base::utils::PlainTextError with the start-up message on any failure.
void InitConfig(const CmdConfigParam& param);

// The process-wide tree. Before InitConfig/SetConf it is an empty Config.
const Config& Conf();
// Publishes the tree; a second call raises std::logic_error.
void SetConf(Config c);
// The command line kept for the life of the process (set by InitConfig).
const CmdConfigParam& GetCmdConfigParam();

// Slash-separated path helpers.
// Lexical clean: removes "." and empty elements, resolves "..", "" becomes ".".
std::string CleanPath(std::string_view p);
// Absolute against the working directory (cleaned); unchanged if the directory is unknown.
std::string AbsPath(std::string_view p);

}  // namespace base::config
