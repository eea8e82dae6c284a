/*
 * Runs the console's machine routes inside the test process and gives suites the means to call
 * them, query the schema, run commands on the machine and read the log. TermTest starts one
 * TermConsole per tag in SetUpTestSuite, shares it among the suite's tests and skips them when it
 * cannot start. A request goes through the loopback server and the permission check to the module,
 * which reaches machines through the client cache. Token settings, interceptors and log output are
 * set for the whole process, so two consoles alive together would share them. Teardown runs from
 * the server down to the schema.
 */
#pragma once
// The terminal and machine file routes served for real: a private schema on the test MariaDB
// (db/schema.sql), the machine clients over the test sshd (scripts/services.sh env), the
// permission check and operation log installed as the console does, an in-process server at
// 127.0.0.1:0, the log written to a file; and a browser-like WebSocket client.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/biz/biz_error.hpp"
#include "base/ctx/log_handler.hpp"
#include "base/ctx/permission.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/ctx/token.hpp"
#include "base/global/global.hpp"
#include "base/http/http.hpp"
#include "base/model/repository.hpp"
#include "base/mysql/pool.hpp"
#include "base/utils/background_executor.hpp"
#include "base/utils/strings.hpp"
#include "support/ssh_fixture.hpp"
#include "support/loopback_server.hpp"
#include "support/mysql_env.hpp"
#include "server/machine/machine.hpp"
#include "server/machine/cli_cache.hpp"
#include "base/ssh/known_hosts.hpp"
#include "server/machine/machine_file_module.hpp"
#include "support/ws_client.hpp"
#include "support/console_client.hpp"
#include "support/eventually.hpp"

namespace term_test {

namespace m = server::machine;
namespace ssh = base::ssh;  // the SSH layer
using quillon_test::Answer;
using namespace std::chrono_literals;

inline constexpr const char* kJwtKey = "term-test-key-0123456789abcdef";

// ---- HTTP helpers -----------------------------------------------------------------------------

struct Download {
  // Stays 0 when no response arrived at all.
  long status = 0;
  std::string body;
  std::string disposition;
  // Empty when curl finished the transfer. An HTTP error status leaves it empty too, so check
  // status as well.
  std::string error;
};

// curl calls this for each header line, with a length and no terminating NUL. The name with its
// colon is 20 characters, which is why the value starts at 20; the comparison ignores case, as
// header names do.
inline std::size_t CollectHeader(char* p, std::size_t size, std::size_t n, void* out) {
  std::string line(p, size * n);
  if (line.size() > 20 && strncasecmp(line.c_str(), "content-disposition:", 20) == 0) {
    std::string v = line.substr(20);
    while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    *static_cast<std::string*>(out) = v;
  }
  // curl aborts the transfer when a callback returns another number than it was given, so lines of
  // no interest are reported as taken too.
  return size * n;
}

// A GET whose body is handed to `sink` as it arrives (nothing kept when a sink is given).
inline Download Get(std::uint16_t port, const std::string& path, const std::string& token,
                    std::function<void(std::string_view)> sink = {}) {
  Download d;
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: " + token).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // Keeps curl from using signals for its timeouts, which matters because tests run transfers on
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Five minutes for the whole transfer, not for a pause in it; the large downloads have to fit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 300000L);
  // Holds pointers to locals, which is fine because curl_easy_perform does not return before the
  // last callback.
  struct Ctx {
    Download* d;
    std::function<void(std::string_view)>* sink;
  } ctx{&d, &sink};
  // The unary + turns the lambda into a plain function pointer. curl_easy_setopt is variadic and
  // would otherwise be passed the closure object.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t size, std::size_t n, void* u) -> std::size_t {
    auto* x = static_cast<Ctx*>(u);
    if (*x->sink) {
      (*x->sink)(std::string_view(p, size * n));
    } else {
      x->d->body.append(p, size * n);
    }
    return size * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &d.disposition);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &d.status);
  if (rc != CURLE_OK) d.error = curl_easy_strerror(rc);
  // Freed only after the transfer, because curl keeps the list by pointer and does not copy it.
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return d;
}

// A multipart POST: the text fields, then file parts (field name, file name, content or a local
// file to send).
struct Part {
  // localFile wins when it is not empty, and content is then ignored; filename is what the server
  // is told in both cases.
  std::string field, filename, content, localFile;
};
inline Answer PostForm(std::uint16_t port, const std::string& path, const std::string& token,
                       const std::vector<std::pair<std::string, std::string>>& fields, const std::vector<Part>& files) {
  Answer a;
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: " + token).c_str());
  curl_mime* mime = curl_mime_init(c);
  for (const auto& [k, v] : fields) {
    curl_mimepart* p = curl_mime_addpart(mime);
    curl_mime_name(p, k.c_str());
    // Passed with its length, so a value may hold NUL bytes or be empty.
    curl_mime_data(p, v.data(), v.size());
  }
  for (const auto& f : files) {
    curl_mimepart* p = curl_mime_addpart(mime);
    curl_mime_name(p, f.field.c_str());
    if (!f.localFile.empty()) {
      curl_mime_filedata(p, f.localFile.c_str());
    } else {
      curl_mime_data(p, f.content.data(), f.content.size());
    }
    // Comes after the data on purpose: curl_mime_filedata sets the file name from the local path,
    // and this call replaces it.
    curl_mime_filename(p, f.filename.c_str());
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 300000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, quillon_test::detail::CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_mime_free(mime);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  // Thrown after the handles are freed, so a failed transfer leaks nothing. Get differs: it hands
  // the failure back in its error field.
  if (rc != CURLE_OK) throw std::runtime_error(std::string("upload failed: ") + curl_easy_strerror(rc));
  boost::system::error_code ec;
  a.json = boost::json::parse(a.body, ec);
  // A body that is not JSON leaves json null instead of throwing; the raw text is still in body.
  if (ec) a.json = nullptr;
  return a;
}

// Resident memory of this process in bytes.
inline std::uint64_t Rss() {
  // Linux gives the figure in kB: for "VmRSS:  2048 kB" stoull skips the blanks, stops after the
  // digits, and the result is 2048 * 1024 = 2097152. Without such a line it is 0.
  std::ifstream st("/proc/self/status");
  std::string line;
  while (std::getline(st, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Single-quoted for a remote shell.
inline std::string Quote(const std::string& s) {
  // Nothing is special between single quotes except the quote itself, which is written by closing,
  // escaping and reopening: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  return out + "'";
}

// ---- the console ------------------------------------------------------------------------------

class TermConsole {
 public:
  struct Settings {
    m::TerminalOptions terminal;
    int idleTimeoutSeconds = 75;
    int workerThreads = 16;
    std::string tempDir;  // spilled bodies; empty: the server's default
  };

  // nullptr (and the reason) when MariaDB or the test sshd is not configured.
  static std::unique_ptr<TermConsole> Start(const std::string& schemaPrefix, std::string& whyNot, Settings settings) {
    auto opts = quillon_test::MysqlOptionsFromEnv();
    auto ssh = machine_test::SshEnvFromEnv();
    if (!opts || !ssh) {
      whyNot = "MariaDB or the test sshd not configured (run: eval \"$(scripts/services.sh env)\")";
      return nullptr;
    }
    // The constructor is private, so make_unique cannot call it. From here on an exception
    // destroys a half-built console, which the destructor has to cope with.
    std::unique_ptr<TermConsole> s(new TermConsole);
    s->ssh_ = *ssh;
    s->schema_ = std::make_unique<quillon_test::Schema>(*opts, schemaPrefix);
    auto o = *opts;
    // The options are copied so that the pool opens on the new schema and *opts stays as it was;
    // schema.sql then creates the tables there.
    o.database = s->schema_->Name();
    s->pool_ = base::mysql::Pool::Open(o);
    quillon_test::RunSqlFile(*s->pool_, "db/schema.sql");

    s->logPath_ = (std::filesystem::temp_directory_path() / ("quillon-term-" + std::to_string(::getpid()) + ".log")).string();
    // Removed before the logger is pointed at the path, so that lines left by an earlier console
    // of this process do not turn up in LogText.
    std::filesystem::remove(s->logPath_);
    base::global::Log().SetOutputFile(s->logPath_);

    std::filesystem::copy_file(ssh->knownHosts, s->dir_.File("known_hosts"));
    auto ctx = machine_test::ContextWith(s->dir_.File("known_hosts"), ssh::HostKeyPolicy::Strict);
    // Refers to the pool itself, not to s. The lambdas below keep the reference, so the objects
    // holding them must be gone before pool_ is.
    base::mysql::Pool& db = *s->pool_;
    s->clients_ = std::make_unique<m::CliCache>(ctx, s->tasks_, m::CliCacheOptions{}, [&db](std::uint64_t id) {
      std::optional<server::machine::Machine> row(std::in_place);
      // GetById gives a true value when it fails, so the row made in place is dropped and the
      // cache sees an empty optional: no such machine.
      if (base::model::GetById(db, *row, id)) row.reset();
      return row;
    });
    s->background_ = std::make_unique<base::utils::BackgroundExecutor>("background", 2, 64);
    base::ctx::SetTokenSettings(kJwtKey, 60);
    // Clears what an earlier console installed before adding this one's; the permission handler
    // refers to this console's permissions_.
    base::ctx::ResetHandlerInterceptors();
    base::ctx::UseBeforeHandlerInterceptor(base::ctx::PermissionHandler(s->permissions_));
    base::ctx::UseAfterHandlerInterceptor(base::ctx::LogHandler);

    auto* clients = s->clients_.get();
    server::machine::MachineAccess access{
        .getCli =
            [clients](std::uint64_t id) {
              try {
                // Any exception from the cache becomes a business error, so the caller of the
                // route gets a message that says the client could not be had.
                return clients->GetCli(id);
              } catch (const std::exception& e) {
                throw base::biz::NewBizErr(std::string("获取客户端错误: ") + e.what());
              }
            },
        .exists =
            [&db](std::uint64_t id) {
              server::machine::Machine row;
              return !base::model::GetById(db, row, id, {"name"});
            },
        // This fixture's machines have no project: none is out of anyone's scope.
        .hidden = [](std::uint64_t, const server::project::ProjectScope&) { return false; },
    };
    s->module_ = std::make_unique<server::machine::MachineFileModule>(*s->pool_, access, s->permissions_,
                                                                     *s->background_, s->tasks_, settings.terminal);
    s->engine_ = std::make_unique<base::http::Engine>();
    // Form parts beyond 8 MiB go to files in tempDir. The upload tests choose 12 and 20 MiB to get
    // past this, so raising it means changing them.
    s->engine_->SetMaxMultipartMemory(8u << 20);
    auto api = s->engine_->Group("/api");
    for (const auto& t : s->module_->Routes()) base::ctx::RegisterTable(api, t);
    base::http::ServerOptions so;
    so.ioThreads = 2;
    so.workerThreads = settings.workerThreads;
    so.idleTimeoutSeconds = settings.idleTimeoutSeconds;
    so.maxBodySize = 256ull << 20;
    so.tempDir = settings.tempDir;
    s->server_ = std::make_unique<quillon_test::LoopbackServer>(*s->engine_, so);
    s->machineId_ = s->AddMachine(ssh->host, ssh->port, ssh->user, ssh->password);
    return s;
  }

  ~TermConsole() {
    // The order matters. The server goes first so that no new request comes in, then the
    // background work stops while the module and the clients it may use still exist. The
    // interceptors are cleared while permissions_ is alive, the log goes back to stderr before its
    // file is removed, and the pool closes before its schema goes.
    server_.reset();
    if (background_) background_->Stop();  // not there when Start failed half-way
    engine_.reset();
    module_.reset();
    base::ctx::ResetHandlerInterceptors();
    clients_.reset();
    background_.reset();
    base::global::Log().SetOutputFd(2);
    std::filesystem::remove(logPath_);
    pool_.reset();
    schema_.reset();
  }

  std::uint16_t Port() const { return server_->Port(); }
  std::uint64_t MachineId() const { return machineId_; }
  server::machine::MachineFileModule& Module() { return *module_; }
  m::CliCache& Clients() { return *clients_; }
  base::utils::BackgroundExecutor& Background() { return *background_; }
  const machine_test::SshEnv& Ssh() const { return ssh_; }

  // The registry the permission check reads: what disabling an account, changing a password or
  // signing out write there, the terminal's watch sees.
  base::ctx::PermissionCodeRegistry& Permissions() { return permissions_; }
  // The token carries the account and the name; the codes lie in this console's registry. An empty
  // list thus gives a user who is signed in but refused by the routes that need a code.
  std::string SignedIn(std::uint64_t accountId, const std::string& username, std::vector<std::string> codes) {
    permissions_.SaveCodes(accountId, std::move(codes));
    return base::ctx::CreateToken(accountId, username);
  }
  Answer Call(const std::string& method, const std::string& path, const std::string& token = {},
              const std::string& body = {}) {
    return quillon_test::Call(Port(), method, path, token, body);
  }
  base::mysql::Result Sql(const std::string& sql, const std::vector<base::mysql::Arg>& args = {}) {
    return pool_->Exec(sql, args);
  }
  std::uint64_t AddMachine(const std::string& host, int port, const std::string& user, const std::string& password) {
    return Sql("INSERT INTO t_machine (name, ip, username, password, port, create_time) VALUES (?, ?, ?, ?, ?, NOW())",
               {"test", host, user, password, port})
        .lastInsertId;
  }
  // A command on the test machine, as its user; its output.
  std::string Remote(const std::string& command) { return clients_->GetCli(machineId_)->Run(command); }
  std::string LogText() const { return quillon_test::ReadFile(logPath_, quillon_test::IfMissing::Fail); }
  // A position in bytes, to be taken before an action and given to LogSince after it.
  std::size_t LogSize() const { return std::filesystem::file_size(logPath_); }
  // What was logged after `from` bytes.
  std::string LogSince(std::size_t from) const {
    std::string all = LogText();
    // substr throws when the start is past the end, so that case gives an empty string.
    return from < all.size() ? all.substr(from) : std::string();
  }

 private:
  TermConsole() = default;

  // Members are destroyed in reverse order of declaration, so what others depend on stands first.
  // Keep it so when adding one, and give the destructor the matching step.
  machine_test::SshEnv ssh_;
  machine_test::TempDir dir_;
  std::unique_ptr<quillon_test::Schema> schema_;
  std::shared_ptr<base::mysql::Pool> pool_;
  std::string logPath_;
  base::ctx::DefaultPermissionCodeRegistry permissions_{std::chrono::minutes(60)};
  base::utils::PeriodicTasks tasks_;  // janitor and session checks; goes after their users
  std::unique_ptr<m::CliCache> clients_;
  std::unique_ptr<base::utils::BackgroundExecutor> background_;
  std::unique_ptr<server::machine::MachineFileModule> module_;
  std::unique_ptr<base::http::Engine> engine_;
  std::unique_ptr<quillon_test::LoopbackServer> server_;
  std::uint64_t machineId_ = 0;
};

// One console per test suite.
template <class Tag>
class TermTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (console_) return;
    TermConsole::Settings settings;
    // A tag without Tune compiles as well: the requires-expression is then false and the defaults
    // stay.
    if constexpr (requires { Tag::Tune(settings); }) Tag::Tune(settings);
    console_ = TermConsole::Start(Tag::kSchemaPrefix, whyNot_, settings);
  }
  static void TearDownTestSuite() { console_.reset(); }
  void SetUp() override {
    if (!console_) GTEST_SKIP() << whyNot_;
  }
  // Valid only when SetUp did not skip; console_ is null otherwise.
  static TermConsole& S() { return *console_; }

  // A static of a class template exists once per Tag, so suites with different tags do not share a
  // console.
  static inline std::unique_ptr<TermConsole> console_;
  static inline std::string whyNot_;
};

using quillon_test::Eventually;

}  // namespace term_test
