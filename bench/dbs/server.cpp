// The managed-database routes served on their own for bench/dbs/run.sh: the console database,
// the DbModule with its production settings, the real permission check and operation log, on
// 127.0.0.1:PORT until SIGINT or SIGTERM.
//
//   bench_dbs_server --port 18891 --console DB --managed DB[,DB...] [--io-threads N] [--workers N] [--log FILE]
//   bench_dbs_server --console DB --managed DB --direct "SQL" [--callers 16] [--seconds 10]
//
// --direct serves nothing: CALLERS threads run SQL through the first managed database's cached
// instance (DbInstance::SelectData, the pool and the value conversion, no HTTP, no JSON) for
// SECONDS after a 2 s warm-up, then "direct per_sec=R" is printed.
//
// Server and login from QUILLON_MYSQL_{HOST,PORT,USER,PASSWORD} (never on the command line).
// Each managed schema is registered as a record (password sealed); prints "token=<T>" and one
// "db <schema>=<id>" line per schema, then "ready".
#include <openssl/rand.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/ctx/log_handler.hpp"
#include "base/ctx/permission.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/ctx/token.hpp"
#include "base/global/global.hpp"
#include "base/http/http.hpp"
#include "base/mysql/pool.hpp"
#include "base/utils/secret.hpp"
#include "server/db/db_module.hpp"

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) {
    std::fprintf(stderr, "bench_dbs_server: %s is not set\n", name);
    std::exit(2);
  }
  return v;
}

std::string RandomText() {
  unsigned char b[24];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes");
  std::string out;
  for (unsigned char c : b) out += "0123456789abcdef"[c & 15];
  return out;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from <= s.size()) {
    auto comma = s.find(',', from);
    out.push_back(s.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

int RunDirect(std::shared_ptr<server::db::DbInstance> db, const std::string& sql, int callers,
              double seconds) {
  std::atomic<int> phase{0};  // 0 warming up, 1 counting, 2 stop
  std::atomic<long> counted{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i)
    threads.emplace_back([&] {
      while (phase < 2) {
        try {
          auto rows = db->SelectData(sql);
          if (rows.rows.empty()) throw std::runtime_error("no rows");
        } catch (const std::exception& e) {
          std::fprintf(stderr, "bench_dbs_server: %s\n", e.what());
          failed = true;
          phase = 2;
        }
        if (phase == 1) ++counted;
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  phase = 1;
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const long n = counted;
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  phase = 2;
  for (auto& t : threads) t.join();
  if (failed) return 1;
  std::printf("direct per_sec=%.1f\n", n / took);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread: only sigwait below sees them
  signal(SIGPIPE, SIG_IGN);

  int port = 18891, ioThreads = 4, workers = 64, callers = 16;
  double seconds = 10;
  std::string console, managed, logFile, direct;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") port = std::stoi(v);
    else if (k == "--console") console = v;
    else if (k == "--managed") managed = v;
    else if (k == "--io-threads") ioThreads = std::stoi(v);
    else if (k == "--workers") workers = std::stoi(v);
    else if (k == "--log") logFile = v;
    else if (k == "--direct") direct = v;
    else if (k == "--callers") callers = std::stoi(v);
    else if (k == "--seconds") seconds = std::stod(v);
    else {
      std::fprintf(stderr, "bench_dbs_server: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (console.empty() || managed.empty()) {
    std::fprintf(stderr, "bench_dbs_server: --console and --managed are required\n");
    return 2;
  }
  try {
    base::global::Log().SetLevel(base::logger::Level::Info);  // the operation log of exec-sql counts
    if (!logFile.empty()) base::global::Log().SetOutputFile(logFile);

    base::mysql::Options o;
    o.host = Env("QUILLON_MYSQL_HOST");
    o.port = static_cast<unsigned>(std::stoi(Env("QUILLON_MYSQL_PORT")));
    o.user = Env("QUILLON_MYSQL_USER");
    o.password = Env("QUILLON_TEST_MYSQL_PASSWORD");
    o.database = console;
    o.maxOpen = 16;
    o.maxIdle = 16;
    auto db = base::mysql::Pool::Open(o);

    const auto secrets = base::utils::SecretBox::DerivedFrom(RandomText());
    base::ctx::SetTokenSettings(RandomText(), 24 * 60);
    base::ctx::DefaultPermissionCodeRegistry registry(std::chrono::hours(24));
    base::ctx::UseBeforeHandlerInterceptor(base::ctx::PermissionHandler(registry));
    base::ctx::UseAfterHandlerInterceptor(base::ctx::LogHandler);

    server::db::DbModule module(*db, secrets, registry);
    base::http::Engine engine;
    auto api = engine.Group("/api");
    for (const auto& t : module.Routes()) base::ctx::RegisterTable(api, t);

    registry.SaveCodes(1, {"db:list", "db:save", "db:del", "db:sql:read", "db:sql:write", "db:meta", "db:sql:saved",
                            "project:all"});
    std::printf("token=%s\n", base::ctx::CreateToken(1, "bench").c_str());
    std::uint64_t firstId = 0;
    for (const auto& schema : Split(managed)) {
      auto r = db->Exec(
          "INSERT INTO t_db (name, type, host, port, network, username, password, `database`, create_time) "
          "VALUES (?, 'mysql', ?, ?, 'tcp', ?, ?, ?, NOW())",
          {schema, o.host, o.port, o.user, secrets.Seal(o.password), schema});
      std::printf("db %s=%llu\n", schema.c_str(), static_cast<unsigned long long>(r.lastInsertId));
      if (!firstId) firstId = r.lastInsertId;
    }
    if (!direct.empty()) return RunDirect(module.Service().Instance(firstId), direct, callers, seconds);

    base::http::ServerOptions so;
    so.ioThreads = ioThreads;
    so.workerThreads = workers;
    base::http::Server server(engine, so);
    server.Listen("127.0.0.1:" + std::to_string(port));
    std::thread serving([&] { server.Serve(); });
    std::printf("ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    server.Stop(2);
    serving.join();
    base::ctx::ResetHandlerInterceptors();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_dbs_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
