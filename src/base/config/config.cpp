#include "base/config/config.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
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

std::string Server::ListenAddress() const {
  if (Address.empty()) return GetPort();
  const bool bare6 = Address.find(':') != std::string::npos && Address.front() != '[';
  return bare6 ? fmt::format("[{}]:{}", Address, Port) : fmt::format("{}:{}", Address, Port);
}

std::string Mysql::Dsn() const {
  return Username + ":" + Password + "@tcp(" + Host + ")/" + DbName + "?" + Config;
}

std::string LogFile::GetFilename() const {
  std::string dir = Path.empty() ? "./" : Path;
  std::string name = Name.empty() ? "default.log" : Name;
  return CleanPath(dir + "/" + name);
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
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
  if (out.empty()) out = ".";
  return out;
}

std::string AbsPath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return CleanPath(p);
  std::string cwd(PATH_MAX, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return std::string(p);
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return CleanPath(cwd + "/" + std::string(p));
}

// ---------------------------------------------------------------- validation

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

void SecretLongEnough(std::string_view key, std::string_view variable, std::size_t bytes) {
  utils::asserts::IsTrue(bytes >= kMinSecretBytes, "config.yml之 [%s] 太短: 需要至少 %d 字节, 现为 %d 字节 %s", key,
                         kMinSecretBytes, bytes, SecretHint(variable));
}

// crypto.key is the key itself, base64-coded: exactly 32 bytes once decoded.
void CryptoKeyValid(const std::string& key) {
  if (key.empty()) return;  // derived from jwt.key
  auto bytes = utils::Base64Decode(key);
  const std::size_t n = bytes ? bytes->size() : 0;
  if (bytes) OPENSSL_cleanse(bytes->data(), bytes->size());
  utils::asserts::IsTrue(bytes && n == utils::SecretBox::kKeyBytes,
                         "config.yml之 [crypto.key] 无效: 必须是 32 字节密钥的 base64, 而它%s %s; 留空则由 jwt.key 派生",
                         bytes ? fmt::format("解码后为 {} 字节", n) : std::string("不是有效的 base64"),
                         SecretHint("QUILLON_CRYPTO_KEY"));
}

}  // namespace

void Jwt::Valid() const {
  using utils::asserts::IsTrue;
  IsTrue(!Key.empty(), "config.yml之 [jwt.key] 不能为空");
  SecretLongEnough("jwt.key", "QUILLON_JWT_KEY", Key.size());
  IsTrue(ExpireTime != 0, "config.yml之 [jwt.expire-time] 不能为空");
}

void Config::Valid() const {
  using utils::asserts::IsTrue;
  IsTrue(Jwt.has_value(), "配置文件的[jwt]信息不能为空");
  Jwt->Valid();
  // Without a server section there is nothing to serve; refuse rather than guess a port.
  IsTrue(Server.has_value(), "配置文件的[server]信息不能为空");
  IsTrue(Server->Port >= 0 && Server->Port <= 65535, "config.yml之 [server.port] 超出范围: %d", Server->Port);
  IsTrue(Server->Address.empty() || IsIpLiteral(Server->Address),
         "config.yml之 [server.address] 必须是 IPv4 或 IPv6 地址 (不接受主机名; 留空则监听所有网卡): %s",
         utils::EscapeNonAscii(Server->Address));
  IsTrue(Server->IoThreads > 0, "config.yml之 [server.io-threads] 必须大于0");
  IsTrue(Server->WorkerThreads > 0, "config.yml之 [server.worker-threads] 必须大于0");
  IsTrue(Server->MaxBodySize > 0, "config.yml之 [server.max-body-size] 必须大于0");
  IsTrue(Server->MaxJsonBodySize > 0, "config.yml之 [server.max-json-body-size] 必须大于0");
  IsTrue(Server->MaxBodyMemory > 0, "config.yml之 [server.max-body-memory] 必须大于0");
  if (!Server->MetricsToken.empty())
    SecretLongEnough("server.metrics-token", "QUILLON_METRICS_TOKEN", Server->MetricsToken.size());
  CryptoKeyValid(Crypto.Key);
  IsTrue(Ssh.HostKeyPolicy == "accept-new" || Ssh.HostKeyPolicy == "strict",
         "config.yml之 [ssh.host-key-policy] 只能是 accept-new 或 strict: %s", Ssh.HostKeyPolicy);
  IsTrue(Ssh.HandshakeTimeout > 0, "config.yml之 [ssh.handshake-timeout] 必须大于0");
  IsTrue(Ssh.RequestTimeout > 0, "config.yml之 [ssh.request-timeout] 必须大于0");
  if (Cluster.Enable) {
    IsTrue(Redis.has_value() && !Redis->Host.empty(), "config.yml之 [cluster.enable] 需要 [redis.host]");
    IsTrue(Redis->Port > 0 && Redis->Port <= 65535, "config.yml之 [redis.port] 超出范围: %d", Redis->Port);
    IsTrue(Redis->Db >= 0, "config.yml之 [redis.db] 不能为负: %d", Redis->Db);
    IsTrue(!Cluster.KeyPrefix.empty(), "config.yml之 [cluster.key-prefix] 不能为空");
  }
}

// ---------------------------------------------------------------- decoding

namespace {

using utils::YmlDecodeError;

std::string Where(const YAML::Node& n, const std::string& path) {
  const std::string what = path.empty() ? "the document" : path;
  const YAML::Mark m = n.Mark();
  if (m.is_null()) return what;
  return fmt::format("line {}, column {}: {}", m.line + 1, m.column + 1, what);
}

const char* KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Scalar: return "a scalar";
    default: return "nothing";
  }
}

[[noreturn]] void Mismatch(const YAML::Node& n, const std::string& path, std::string_view want) {
  if (n.IsScalar())
    throw YmlDecodeError(fmt::format("{}: cannot decode \"{}\" as {}", Where(n, path), n.Scalar(), want));
  throw YmlDecodeError(fmt::format("{}: expected {}, found {}", Where(n, path), want, KindName(n)));
}

// A quoted scalar (or one tagged !!str) is text, never a number or a boolean.
bool IsTextTagged(const YAML::Node& n) { return n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str"; }

bool ParseInteger(std::string s, bool allowNegative, unsigned long long& magnitude, bool& negative) {
  negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  if (negative && !allowNegative) return false;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.erase(0, 2);
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'o') {
    base = 8;
    s.erase(0, 2);
  }
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Every key a reader is asked for, by full path: what the decoder reads is the list of known keys.
// The parts of a path are joined with NUL here, as a key may hold dots ("server.port" at the top
// is not server's port).
using KnownKeys = std::set<std::string>;

class MapReader {
 public:
  MapReader(const YAML::Node& n, std::string path, std::string id, KnownKeys& known)
      : node_(n), path_(std::move(path)), id_(std::move(id)), known_(known) {
    if (!node_.IsMap()) Mismatch(node_, path_, "a mapping");
  }

  // Null and absent keys leave the default in place.
  const YAML::Node* Get(const char* key) {
    known_.insert(ChildId(key));
    const YAML::Node& map = node_;  // const lookup: never inserts the key
    // Re-created, not assigned: Node's operator= would write into the node held before.
    held_.emplace(map[key]);
    if (!held_->IsDefined() || held_->IsNull()) return nullptr;
    return &*held_;
  }

  std::string Child(const char* key) const { return path_.empty() ? key : path_ + "." + key; }
  std::string ChildId(const char* key) const { return id_ + '\0' + key; }

  void Text(const char* key, std::string& out) {
    if (auto* n = Get(key)) {
      if (!n->IsScalar()) Mismatch(*n, Child(key), "text");
      out = n->Scalar();
    }
  }

  void Int(const char* key, int& out) {
    if (auto* n = Get(key)) {
      unsigned long long mag = 0;
      bool neg = false;
      if (!n->IsScalar() || IsTextTagged(*n) || !ParseInteger(n->Scalar(), true, mag, neg))
        Mismatch(*n, Child(key), "an integer");
      if (mag > (neg ? static_cast<unsigned long long>(INT_MAX) + 1 : static_cast<unsigned long long>(INT_MAX)))
        Mismatch(*n, Child(key), "an integer in range");
      out = neg ? static_cast<int>(-static_cast<long long>(mag)) : static_cast<int>(mag);
    }
  }

  void UInt64(const char* key, std::uint64_t& out) {
    if (auto* n = Get(key)) {
      unsigned long long mag = 0;
      bool neg = false;
      if (!n->IsScalar() || IsTextTagged(*n) || !ParseInteger(n->Scalar(), false, mag, neg))
        Mismatch(*n, Child(key), "an unsigned integer");
      out = mag;
    }
  }

  void Bool(const char* key, bool& out) {
    if (auto* n = Get(key)) {
      if (!n->IsScalar() || IsTextTagged(*n)) Mismatch(*n, Child(key), "a boolean");
      static const char* const kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
      static const char* const kFalse[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
      const std::string& s = n->Scalar();
      for (auto* t : kTrue)
        if (s == t) return void(out = true);
      for (auto* f : kFalse)
        if (s == f) return void(out = false);
      Mismatch(*n, Child(key), "a boolean");
    }
  }

  // A nested section: absent or null gives nullopt.
  std::optional<MapReader> Section(const char* key) {
    if (auto* n = Get(key)) return MapReader(*n, Child(key), ChildId(key), known_);
    return std::nullopt;
  }

  // A list of mappings, each decoded by `item`.
  template <class T, class F>
  void List(const char* key, std::vector<T>& out, F item) {
    if (auto* n = Get(key)) {
      const YAML::Node seq = *n;
      if (!seq.IsSequence()) Mismatch(seq, Child(key), "a sequence");
      out.clear();
      for (std::size_t i = 0; i < seq.size(); ++i) {
        std::string p = fmt::format("{}[{}]", Child(key), i);
        const YAML::Node e = seq[i];
        T v{};
        if (e.IsDefined() && !e.IsNull()) {
          MapReader r(e, p, ChildId(key) + '\0' + std::to_string(i), known_);
          item(r, v);
        }
        out.push_back(std::move(v));
      }
    }
  }

 private:
  YAML::Node node_;
  std::string path_;
  std::string id_;
  KnownKeys& known_;
  std::optional<YAML::Node> held_;
};

// The keys of `n` (at `path`, recorded as `id`) and below that no reader asked for, in document
// order. Below an unknown key nothing more is named: the whole subtree is unknown.
void CollectUnknown(const YAML::Node& n, const std::string& path, const std::string& id, const KnownKeys& known,
                    std::vector<std::string>& out) {
  if (n.IsMap()) {
    for (const auto& kv : n) {
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : fmt::format("({})", KindName(kv.first));
      const std::string child = path.empty() ? key : path + "." + key;
      const std::string childId = id + '\0' + key;
      if (known.count(childId)) {
        CollectUnknown(kv.second, child, childId, known, out);
      } else {
        out.push_back(utils::EscapeNonAscii(child));
      }
    }
  } else if (n.IsSequence()) {
    for (std::size_t i = 0; i < n.size(); ++i)
      CollectUnknown(n[i], fmt::format("{}[{}]", path, i), id + '\0' + std::to_string(i), known, out);
  }
}

void DecodeServer(MapReader& r, Server& s) {
  r.Int("port", s.Port);
  r.Text("address", s.Address);
  r.Text("model", s.Model);
  r.Bool("cors", s.Cors);
  if (auto t = r.Section("tls")) {
    Tls tls;
    t->Bool("enable", tls.Enable);
    t->Text("key-file", tls.KeyFile);
    t->Text("cert-file", tls.CertFile);
    s.Tls = std::move(tls);
  }
  r.List("static", s.Static, [](MapReader& e, config::Static& v) {
    e.Text("relative-path", v.RelativePath);
    e.Text("root", v.Root);
  });
  r.List("static-file", s.StaticFile, [](MapReader& e, config::StaticFile& v) {
    e.Text("relative-path", v.RelativePath);
    e.Text("filepath", v.Filepath);
  });
  r.Int("io-threads", s.IoThreads);
  r.Int("worker-threads", s.WorkerThreads);
  r.UInt64("max-body-size", s.MaxBodySize);
  r.UInt64("max-json-body-size", s.MaxJsonBodySize);
  r.UInt64("max-body-memory", s.MaxBodyMemory);
  r.Bool("metrics", s.Metrics);
  r.Text("metrics-address", s.MetricsAddress);
  r.Text("metrics-token", s.MetricsToken);
  r.Text("temp-dir", s.TempDir);
  r.UInt64("body-spill-size", s.BodySpillSize);
}

void DecodeMysql(MapReader& r, Mysql& m) {
  r.Text("host", m.Host);
  r.Text("config", m.Config);
  r.Text("db-name", m.DbName);
  r.Text("username", m.Username);
  r.Text("password", m.Password);
  r.Int("max-idle-conns", m.MaxIdleConns);
  r.Int("max-open-conns", m.MaxOpenConns);
  r.Bool("log-mode", m.LogMode);
  r.Text("log-zap", m.LogZap);
}

}  // namespace

void YmlDecode(const YAML::Node& doc, Config& c) {
  if (!doc.IsDefined() || doc.IsNull()) return;  // an empty file is an empty tree
  KnownKeys known;
  MapReader root(doc, "", "", known);
  if (auto r = root.Section("app")) {
    App a;
    r->Text("name", a.Name);
    r->Text("version", a.Version);
    c.App = std::move(a);
  }
  if (auto r = root.Section("server")) {
    config::Server s;
    DecodeServer(*r, s);
    c.Server = std::move(s);
  }
  if (auto r = root.Section("jwt")) {
    config::Jwt j;
    r->Text("key", j.Key);
    r->UInt64("expire-time", j.ExpireTime);
    c.Jwt = std::move(j);
  }
  if (auto r = root.Section("redis")) {
    config::Redis x;
    r->Text("host", x.Host);
    r->Int("port", x.Port);
    r->Text("password", x.Password);
    r->Int("db", x.Db);
    c.Redis = std::move(x);
  }
  if (auto r = root.Section("mysql")) {
    config::Mysql m;
    DecodeMysql(*r, m);
    c.Mysql = std::move(m);
  }
  if (auto r = root.Section("log")) {
    config::Log l;
    r->Text("level", l.Level);
    if (auto f = r->Section("file")) {
      LogFile lf;
      f->Text("name", lf.Name);
      f->Text("path", lf.Path);
      l.File = std::move(lf);
    }
    c.Log = std::move(l);
  }
  if (auto r = root.Section("captcha")) r->Bool("enable", c.Captcha.Enable);
  if (auto r = root.Section("geoip")) r->Text("url", c.Geoip.Url);
  if (auto r = root.Section("crypto")) r->Text("key", c.Crypto.Key);
  if (auto r = root.Section("cluster")) {
    r->Bool("enable", c.Cluster.Enable);
    r->Text("key-prefix", c.Cluster.KeyPrefix);
  }
  if (auto r = root.Section("ssh")) {
    r->Text("known-hosts", c.Ssh.KnownHosts);
    r->Text("host-key-policy", c.Ssh.HostKeyPolicy);
    r->Int("handshake-timeout", c.Ssh.HandshakeTimeout);
    r->Int("request-timeout", c.Ssh.RequestTimeout);
  }
  c.UnknownKeys.clear();
  CollectUnknown(doc, "", "", known, c.UnknownKeys);
}

// ---------------------------------------------------------------- command line

CmdLine ParseCmdLine(const std::vector<std::string>& args) {
  CmdLine out;
  std::string path(kDefaultConfigPath);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      if (i + 1 < args.size()) throw std::invalid_argument("unexpected argument: " + args[i + 1]);
      break;
    }
    if (a.size() < 2 || a[0] != '-') throw std::invalid_argument("unexpected argument: " + a);
    // Options take one or two leading dashes and their value either next or after '='.
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto takeValue = [&]() -> std::string {
      if (value) return *value;
      if (i + 1 >= args.size()) throw std::invalid_argument("flag needs an argument: " + a);
      return args[++i];
    };
    if (name == "h" || name == "help") {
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
    } else if (name == "e") {
      path = takeValue();
    } else if (name == "create-admin") {
      std::string admin = takeValue();
      if (admin.empty()) throw std::invalid_argument("flag needs a non-empty account name: --create-admin");
      out.param.CreateAdmin = std::move(admin);
    } else {
      throw std::invalid_argument("flag provided but not defined: " + a);
    }
  }
  if (out.strict && !out.check) throw std::invalid_argument("flag --strict is used with --check only");
  out.param.ConfigFilePath = AbsPath(path);
  return out;
}

std::string Usage(std::string_view program) {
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
      "  --version\n"
      "        显示版本后退出\n"
      "  -h, --help\n"
      "        显示本帮助\n",
      program, kConfigPathHelp, kDefaultConfigPath);
}

// ---------------------------------------------------------------- process-wide state

namespace {
Config& ConfStorage() {
  static Config c;
  return c;
}
bool confSet = false;
CmdConfigParam cmdParam;
}  // namespace

const Config& Conf() { return ConfStorage(); }

void SetConf(Config c) {
  if (confSet) throw std::logic_error("the configuration is published once");
  ConfStorage() = std::move(c);
  confSet = true;
}

const CmdConfigParam& GetCmdConfigParam() { return cmdParam; }

void ApplyEnvironment(Config& c, const char* (*getenv)(const char*)) {
  for (const EnvSecret& s : kEnvSecrets) {
    const char* v = getenv(std::string(s.variable).c_str());
    if (v == nullptr || *v == '\0') continue;
    if (s.key == "jwt.key") {
      if (!c.Jwt) c.Jwt.emplace();
      c.Jwt->Key = v;
    } else if (s.key == "crypto.key") {
      c.Crypto.Key = v;
    } else if (s.key == "mysql.password") {
      if (!c.Mysql) c.Mysql.emplace();
      c.Mysql->Password = v;
    } else if (s.key == "server.metrics-token") {
      if (!c.Server) continue;
      c.Server->MetricsToken = v;
    }
    c.FromEnvironment.emplace_back(s.variable);
  }
}

void InitConfig(const CmdConfigParam& param) {
  cmdParam = param;
  Config c;
  try {
    utils::LoadYml(param.ConfigFilePath, c);
  } catch (const utils::YmlError& e) {
    throw utils::PlainTextError(utils::Sprintf("读取配置文件[%s]失败: %s", param.ConfigFilePath, e.what()));
  }
  ApplyEnvironment(c, [](const char* name) -> const char* { return std::getenv(name); });
  c.Valid();
  SetConf(std::move(c));
}

}  // namespace base::config
