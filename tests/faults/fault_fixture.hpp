#pragma once
// The real console binary on a private MariaDB of this test binary, and the private servers the
// fault tests break: a MariaDB, a redis-server and an sshd each of their own. Nothing here touches
// the shared test services except the test sshd's account (user and password), which a private
// sshd logs in with.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/mysql/pool.hpp"
#include "support/ssh_fixture.hpp"
#include "support/child_process.hpp"
#include "support/config_file.hpp"
#include "support/eventually.hpp"
#include "support/console_client.hpp"
#include "support/free_port.hpp"
#include "support/private_mariadb.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"
#include "support/url_encode.hpp"

namespace fault_test {

using namespace std::chrono_literals;
using quillon_test::Answer;

inline std::string RandomBase64(std::size_t bytes) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::random_device rd;
  std::string raw;
  for (std::size_t i = 0; i < bytes; ++i) raw += static_cast<char>(rd() & 255);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(raw[i]) << 16;
    if (i + 1 < raw.size()) n |= static_cast<unsigned char>(raw[i + 1]) << 8;
    if (i + 2 < raw.size()) n |= static_cast<unsigned char>(raw[i + 2]);
    out += k[(n >> 18) & 63];
    out += k[(n >> 12) & 63];
    out += i + 1 < raw.size() ? k[(n >> 6) & 63] : '=';
    out += i + 2 < raw.size() ? k[n & 63] : '=';
  }
  return out;
}

using quillon_test::Eventually;
using quillon_test::UrlEncode;

using quillon_test::ReadFile;

// Descriptors a process has open, and how many point under `prefix` (readlink targets).
inline int OpenFds(pid_t pid, const std::string& prefix = {}) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (prefix.empty()) {
      ++n;
      continue;
    }
    std::error_code lec;
    auto target = std::filesystem::read_symlink(e.path(), lec).string();
    if (!lec && target.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

// Every process on the machine holding a descriptor to a path under `prefix`.
inline int ProcessesHolding(const std::string& prefix) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (OpenFds(std::stoi(name), prefix) > 0) ++n;
  }
  return n;
}

// CPU time (user + system) the process used so far.
inline std::chrono::milliseconds CpuTime(pid_t pid) {
  std::string line = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = line.rfind(')');
  std::istringstream rest(line.substr(close + 2));
  std::string f;
  long long ut = 0, st = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> f;
    if (i == 14) ut = std::stoll(f);
    if (i == 15) st = std::stoll(f);
  }
  return std::chrono::milliseconds((ut + st) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// A process started by the test in its own process group, `args` with the program first, stdout
// and stderr added to `output`; stopped (and waited for) at the end.
class Child : public quillon_test::ChildProcess {
 public:
  Child(const std::string& cwd, const std::vector<std::string>& args, const std::string& output)
      : ChildProcess({.program = args.at(0),
                      .args = {args.begin() + 1, args.end()},
                      .cwd = cwd,
                      .stdoutFile = output,
                      .stderrFile = {},
                      .append = true,
                      .env = {},
                      .ownProcessGroup = true}) {}
};

// A directory of the test's own under /tmp, not TMPDIR (see PrivateTmpDir): the machine's user
// must reach some of them.
inline quillon_test::TempDir FaultDir(const std::string& name) {
  return quillon_test::TempDir("quillon-fault-" + name, nullptr, "/tmp");
}

// Starts a stopped private MariaDB again. Its port counts as taken while the server side of the
// old connections lingers (until their clients notice), so this retries for a while.
inline int StartAgain(quillon_test::PrivateMariaDb& server, std::string* log) {
  int rc = -1;
  for (int i = 0; i < 100 && rc != 0; ++i) {
    rc = server.Start(log);
    if (rc != 0) std::this_thread::sleep_for(100ms);
  }
  if (rc != 0 && log) {
    FILE* p = ::popen(("ss -tanp exclude time-wait '( sport = :" + std::to_string(server.Options().port) + " or dport = :" + std::to_string(server.Options().port) + " )' 2>&1").c_str(), "r");
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) *log += buf;
    if (p) ::pclose(p);
  }
  return rc;
}

// TMPDIR of this process and what it starts, a directory of its own removed at exit: MariaDB
// servers set up at the same time in a shared /tmp lose their temporary tables now and then.
inline const std::string& PrivateTmpDir() {
  static const struct Holder {
    quillon_test::TempDir dir = FaultDir("tmp");
    Holder() { ::setenv("TMPDIR", dir.path().c_str(), 1); }
  } holder;
  return holder.dir.path();
}

// A private MariaDB started, or nullptr and why. Several starting at once on a busy machine now
// and then fail their first start (the data directory's set-up), so each gets three attempts on
// a fresh directory and port.
inline std::unique_ptr<quillon_test::PrivateMariaDb> StartMariaDb(const std::string& name, std::string& whyNot) {
  PrivateTmpDir();
  std::random_device rd;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto server = std::make_unique<quillon_test::PrivateMariaDb>(name + "_" + std::to_string(attempt));
    if (server->Start(&whyNot) == 0) return server;
    server.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + rd() % 800));
  }
  return nullptr;
}

// Threads that are told to stop and joined however the test leaves.
struct Workers {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  ~Workers() { Join(); }
  void Join() {
    stop = true;
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

// ---- the console database ---------------------------------------------------------------------

// One private MariaDB for the console of every test here, with the schema, the seed and an
// administrator made by the binary itself.
class ConsoleDb {
 public:
  // nullptr (and why) when it cannot run here.
  static ConsoleDb* Get(std::string& whyNot) {
    PrivateTmpDir();  // first: it outlives the server
    static std::unique_ptr<ConsoleDb> db;
    static std::string failure;
    static bool tried = false;
    if (!tried) {
      tried = true;
      if (!quillon_test::PrivateMariaDb::Available()) {
        failure = "mariadbd or scripts/services.sh not available";
      } else {
        try {
          db.reset(new ConsoleDb);
        } catch (const std::exception& e) {
          failure = e.what();
          db.reset();
        }
      }
    }
    whyNot = failure;
    return db.get();
  }

  quillon_test::PrivateMariaDb& Server() { return *server_; }
  // Starts it again after a Stop. Its port counts as taken while the server side of the old
  // connections lingers (until their clients notice), so this retries for a while.
  int Restart(std::string* log) { return StartAgain(*server_, log); }
  const base::mysql::Options& Options() const { return opts_; }
  // On a connection of its own each time: an idle one held here would keep the server's port
  // taken after a Stop (its server side lingers until this side closes).
  base::mysql::Result Sql(const std::string& sql, const std::vector<base::mysql::Arg>& args = {}) {
    return base::mysql::Pool::Open(opts_)->Exec(sql, args);
  }
  std::string adminUser = "faultadmin";
  std::string adminPassword;
  // One key for every console on this database: it holds a check value sealed with the first.
  std::string cryptoKey = RandomBase64(32);

 private:
  ConsoleDb() {
    std::string log;
    server_ = StartMariaDb("fault_console", log);
    if (!server_) throw std::runtime_error("private MariaDB did not start: " + log);
    opts_ = server_->Options();
    auto pool = base::mysql::Pool::Open(opts_);
    quillon_test::RunSqlFile(*pool, "db/schema.sql");
    quillon_test::RunSqlFile(*pool, "db/seed.sql");
  }
  std::unique_ptr<quillon_test::PrivateMariaDb> server_;
  base::mysql::Options opts_;
};

// ---- the console ------------------------------------------------------------------------------

struct ConsoleSettings {
  quillon_test::ConfigSettings settings;  // more config settings ("server.temp-dir=/x")
};

class Console {
 public:
  Console(ConsoleDb& db, const ConsoleSettings& settings = {}) : db_(db), dir_(FaultDir("console")) {
    try {
      Start(settings);
    } catch (...) {
      proc_.reset();
      throw;
    }
  }
  ~Console() { proc_.reset(); }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  std::string SignIn() {
    boost::json::object body{{"username", db_.adminUser}, {"password", db_.adminPassword}};
    Answer a = Call("POST", "/api/sys/accounts/login", "", boost::json::serialize(body));
    if (a.Code() != 200) throw std::runtime_error("sign-in failed: " + a.body);
    std::string token(a.Data().at("token").as_string());
    // The password --create-admin printed is a first one: replaced once, the same token goes on.
    if (const auto* must = a.Data().as_object().if_contains("mustChangePassword"); must && must->is_bool() && must->get_bool()) {
      const std::string chosen = "chosen-" + db_.adminPassword;
      boost::json::object change{{"oldPassword", db_.adminPassword}, {"newPassword", chosen}};
      Answer c = Call("POST", "/api/sys/accounts/change-password", token, boost::json::serialize(change));
      if (c.Code() != 200) throw std::runtime_error("change-password failed: " + c.body);
      db_.adminPassword = chosen;
    }
    return token;
  }

 private:
  void Start(const ConsoleSettings& settings) {
    ConsoleDb& db = db_;
    port_ = quillon_test::FreePort();
    const auto& o = db.Options();
    quillon_test::WriteConfig(
        dir_.path() + "/config.yml",
        quillon_test::Join(
            {{"server.port=" + std::to_string(port_), "server.worker-threads=16", "server.io-threads=2"},
             settings.settings,
             {"jwt.key=" + RandomBase64(24), "jwt.expire-time=60"},
             quillon_test::MysqlSettings(o),
             {"mysql.config=charset=utf8mb4&parseTime=true&loc=Local&timeout=5s&readTimeout=10s&writeTimeout=10s",
              "mysql.max-idle-conns=8", "mysql.max-open-conns=16", "log.level=info", "log.file.path=" + dir_.path(),
              "log.file.name=quillon.log", "captcha.enable=false", "crypto.key=" + db.cryptoKey,
              "ssh.known-hosts=" + dir_.path() + "/known_hosts", "ssh.host-key-policy=accept-new",
              "ssh.request-timeout=5"}}));
    if (db.adminPassword.empty()) {
      Child made(dir_.path(), {QUILLON_BINARY, "-e", "config.yml", "--create-admin", db.adminUser},
                 dir_.path() + "/admin.out");
      made.Wait(30s);
      std::smatch m;
      std::string out = ReadFile(dir_.path() + "/admin.out");
      std::regex re("password: (\\S+)\n");
      if (!std::regex_search(out, m, re)) throw std::runtime_error("--create-admin printed no password: " + out);
      db.adminPassword = m[1];
    }
    proc_ = std::make_unique<Child>(dir_.path(), std::vector<std::string>{QUILLON_BINARY, "-e", "config.yml"},
                                    dir_.path() + "/server.out");
    bool up = Eventually(
        [&] {
          if (!proc_->Running()) return true;
          try {
            return Call("GET", "/api/nothing").status == 404;
          } catch (const std::exception&) {
            return false;
          }
        },
        30s);
    if (!up || !proc_->Running()) throw std::runtime_error("the console did not start: " + Log());
    token_ = SignIn();
  }

 public:
  std::uint16_t Port() const { return static_cast<std::uint16_t>(port_); }
  pid_t Pid() const { return proc_->Pid(); }
  Child& Process() { return *proc_; }
  const std::string& Token() const { return token_; }
  const std::string& Dir() const { return dir_.path(); }
  std::string Log() const {
    return ReadFile(dir_.path() + "/server.out") + ReadFile(dir_.path() + "/quillon.log");
  }

  Answer Call(const std::string& method, const std::string& path, const std::string& token = "\x01",
              const std::string& body = {}) const {
    return quillon_test::Call(Port(), method, path, token == "\x01" ? token_ : token, body);
  }
  ConsoleDb& Db() { return db_; }

  // Rows the console reads machines, databases and Redis servers from (passwords in the clear,
  // as rows of an older console are).
  std::uint64_t AddMachine(int port, const std::string& user, const std::string& password) {
    return db_.Sql("INSERT INTO t_machine (name, ip, username, password, port, create_time) VALUES (?, ?, ?, ?, ?, NOW())",
                   {"fault", "127.0.0.1", user, password, port})
        .lastInsertId;
  }
  std::uint64_t AddDb(const base::mysql::Options& o) {
    return db_.Sql("INSERT INTO t_db (name, type, host, port, network, username, password, `database`, create_time) "
                   "VALUES ('fault', 'mysql', ?, ?, 'tcp', ?, ?, ?, NOW())",
                   {o.host, o.port, o.user, o.password, o.database})
        .lastInsertId;
  }
  std::uint64_t AddRedis(int port) {
    return db_.Sql("INSERT INTO t_redis (host, password, db, create_time) VALUES (?, '', 0, NOW())",
                   {"127.0.0.1:" + std::to_string(port)})
        .lastInsertId;
  }
  std::uint64_t AddFileEntry(std::uint64_t machineId, const std::string& path) {
    return db_.Sql("INSERT INTO t_machine_file (name, machine_id, type, path, create_time) VALUES ('f', ?, 1, ?, NOW())",
                   {machineId, path})
        .lastInsertId;
  }

 private:
  ConsoleDb& db_;
  quillon_test::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> proc_;
  std::string token_;
};

// ---- private servers --------------------------------------------------------------------------

class PrivateRedis {
 public:
  PrivateRedis() : dir_(FaultDir("redis")), port_(quillon_test::FreePort()) {}
  ~PrivateRedis() {
    Stop();
  }
  static bool Available() { return ::access("/usr/bin/redis-server", X_OK) == 0; }
  int Port() const { return port_; }
  void Start() {
    proc_ = std::make_unique<Child>(dir_.path(),
                                    std::vector<std::string>{"/usr/bin/redis-server", "--port", std::to_string(port_),
                                                             "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"},
                                    dir_.path() + "/redis.log");
    if (!Eventually([&] { return Cli("PING") == "PONG\n"; }, 10s)) throw std::runtime_error("redis-server did not start");
  }
  void Stop() { proc_.reset(); }
  std::string Cli(const std::string& args) {
    std::string cmd = "redis-cli -h 127.0.0.1 -p " + std::to_string(port_) + " " + args + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
  }

 private:
  quillon_test::TempDir dir_;
  int port_;
  std::unique_ptr<Child> proc_;
};

// A multipart body of one file part, as a browser sends it.
inline std::string MultipartBody(const std::string& boundary, const std::string& path, const std::string& name,
                                 std::size_t size, char fill = 'x') {
  std::string b = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" + path + "\r\n";
  b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
       "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  b.append(size, fill);
  b += "\r\n--" + boundary + "--\r\n";
  return b;
}

using quillon_test::ConnectLoopback;
using quillon_test::SendAll;

// Reads one answer with a Content-Length from a keep-alive connection; its status line and body
// ("" on time-out or close).
inline std::string ReadAnswer(int s, std::string* body = nullptr) {
  std::string raw;
  char buf[16384];
  std::size_t need = std::string::npos;
  for (;;) {
    auto head = raw.find("\r\n\r\n");
    if (head != std::string::npos && need == std::string::npos) {
      std::smatch m;
      std::string h = raw.substr(0, head);
      std::regex re("[Cc]ontent-[Ll]ength: *([0-9]+)");
      need = std::regex_search(h, m, re) ? head + 4 + std::stoul(m[1]) : head + 4;
    }
    if (need != std::string::npos && raw.size() >= need) break;
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) return {};
    raw.append(buf, static_cast<std::size_t>(n));
  }
  auto head = raw.find("\r\n\r\n");
  if (body) *body = raw.substr(head + 4, need - head - 4);
  return raw.substr(0, raw.find("\r\n"));
}

}  // namespace fault_test
