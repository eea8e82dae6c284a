// Redis routes beside bare hiredis, in one run, at the same number of concurrent callers:
//   scan of a 100-key page (GET /api/redis/:id/scan/0/100)  vs  SCAN 0 COUNT 100, EVAL, DBSIZE
//   string-value of a 1 KiB value                           vs  GET
// The console side is the Redis module on an in-process HTTP server (token check, operation log
// interceptor, client cache and pool, JSON), driven over keep-alive HTTP/1.1 connections; the
// bare side is one hiredis connection per caller. Answers per second and their ratio.
//
//   bench_redis <redis host:port> [seconds per measurement, 5] [callers, 16]
// needs the console MariaDB of scripts/services.sh env (a private schema is made and dropped) and a
// Redis database holding only the bench's keys (bench/redis/run.sh starts one).
#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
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
#include "server/redis/redis_instance.hpp"
#include "server/redis/redis_module.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A variable that is set but empty counts as unset, so the default replaces it; a name without a
// default yields an empty string instead of ending the program.
std::string Env(const char* name, const char* def = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

// One keep-alive HTTP/1.1 connection that sends a fixed GET and reads the whole answer.
class HttpConn {
 public:
  explicit HttpConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    // With Nagle's algorithm off, a small request leaves at once instead of waiting for an earlier
    // acknowledgement, which would distort the measured rate.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~HttpConn() { ::close(fd_); }

  // The body of the answer to `request` (a complete request text).
  std::string Exchange(const std::string& request) {
    // send may accept only part of the text, so the loop goes on from the first unsent byte.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    for (std::size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(n);
    }
    std::size_t headerEnd;
    while ((headerEnd = buf_.find("\r\n\r\n")) == std::string::npos) Fill();
    std::size_t length = ContentLength(buf_.substr(0, headerEnd));
    // The 4 is the blank line "\r\n\r\n" itself: headers ending at offset 120 with a length of
    // 1024 make an answer of 120 + 4 + 1024 = 1148 bytes.
    const std::size_t total = headerEnd + 4 + length;
    while (buf_.size() < total) Fill();
    std::string body = buf_.substr(headerEnd + 4, length);
    // Removes exactly this answer, so the next call on the same connection starts its search at
    // the next status line.
    buf_.erase(0, total);
    return body;
  }

 private:
  // Header names are case-insensitive, hence the search in a lower-cased copy. "content-length:"
  // is 15 characters long; stoull then skips the space after it and stops at the line end. An
  // answer without that header, such as a chunked one, throws.
  static std::size_t ContentLength(const std::string& headers) {
    std::string lower = headers;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find("content-length:");
    if (at == std::string::npos) throw std::runtime_error("answer without Content-Length");
    return std::stoull(lower.substr(at + 15));
  }
  void Fill() {
    char b[65536];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    // Zero means the peer closed and a negative value is an error; throwing on both keeps the read
    // loops in Exchange from spinning without new bytes.
    if (n <= 0) throw std::runtime_error("connection closed");
    buf_.append(b, static_cast<std::size_t>(n));
  }
  int fd_;
  std::string buf_;
};

// Owns one blocking hiredis connection. Each bare caller makes its own, since a redisContext must
// not be used by several threads at once.
struct RedisCtx {
  redisContext* c;
  RedisCtx(const std::string& host, int port) {
    c = redisConnect(host.c_str(), port);
    if (!c || c->err) throw std::runtime_error("redis connect failed");
  }
  ~RedisCtx() { redisFree(c); }
  // Sends the arguments with explicit lengths, so spaces and zero bytes in keys, values or the
  // script arrive intact. The pointers refer to the strings in args, which outlive the blocking
  // call. The caller owns the returned reply and must pass it to freeReplyObject.
  redisReply* Cmd(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()));
    if (!r || r->type == REDIS_REPLY_ERROR) throw std::runtime_error("redis command failed");
    return r;
  }
};

// Runs `once` on `callers` threads for `seconds`; answers per second over all of them.
template <class MakeWorker>
double Rate(int callers, int seconds, MakeWorker make) {
  std::atomic<bool> stop{false};
  std::atomic<long long> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      // make() runs inside the new thread, so each caller sets up its own worker state, such as
      // its connection, before its loop starts.
      auto once = make();
      // Counting in a local and adding it once at the end keeps the threads from contending for
      // the shared counter on every call.
      long long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        once();
        ++n;
      }
      done += n;
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  // The clock is read after the joins because calls still running when stop is set are finished
  // and counted. For example, 80000 calls over 5.02 s give about 15936 per second.
  return static_cast<double>(done.load()) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs the file statement by statement. Lines starting with "--" are dropped, and a statement ends
// only where ';' is the last character of a line, so a ';' in mid-line does not split it. Text
// after the last such line is not executed.
void LoadSchema(base::mysql::Pool& pool, const std::string& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str(), stmt, line;
  std::istringstream lines(text);
  while (std::getline(lines, line)) {
    if (line.rfind("--", 0) == 0) continue;
    stmt += line + "\n";
    if (!line.empty() && line.back() == ';') {
      pool.Exec(stmt);
      stmt.clear();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <redis host:port> [seconds] [callers]\n", argv[0]);
    return 2;
  }
  const std::string redisAddr = argv[1];
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int callers = argc > 3 ? std::atoi(argv[3]) : 16;
  const std::string redisHost = redisAddr.substr(0, redisAddr.rfind(':'));
  const int redisPort = std::atoi(redisAddr.substr(redisAddr.rfind(':') + 1).c_str());

  base::global::Log().SetLevel(base::logger::Level::Warning);
  base::mysql::Options o;
  o.host = Env("QUILLON_MYSQL_HOST", "127.0.0.1");
  o.port = static_cast<unsigned>(std::atoi(Env("QUILLON_MYSQL_PORT", "3306").c_str()));
  o.user = Env("QUILLON_MYSQL_USER");
  o.password = Env("QUILLON_TEST_MYSQL_PASSWORD");
  // The process id keeps the schemas of simultaneous runs apart.
  const std::string schema = "quillon_bench_redis_" + std::to_string(::getpid());
  // Opened before a database is named in the options, because the schema does not exist yet; the
  // second pool below selects it.
  auto admin = base::mysql::Pool::Open(o);
  admin->Exec("CREATE DATABASE " + base::mysql::QuoteIdent(schema) + " CHARACTER SET utf8mb4");
  // Declared before the working pool, so it is destroyed after main's handle on that pool. Its own
  // shared pointer keeps the admin pool usable for the final DROP.
  struct Drop {
    std::shared_ptr<base::mysql::Pool> admin;
    std::string name;
    ~Drop() { admin->Exec("DROP DATABASE IF EXISTS " + base::mysql::QuoteIdent(name)); }
  } drop{admin, schema};
  o.database = schema;
  auto pool = base::mysql::Pool::Open(o);
  LoadSchema(*pool, std::string(QUILLON_SOURCE_DIR) + "/db/schema.sql");
  auto id = pool->Exec("INSERT INTO t_redis (host, password, db, project_id, project, env_id, env) "
                       "VALUES (?, '', 0, 1, 'bench', 1, 'bench')",
                       {redisAddr})
                .lastInsertId;

  // The keys: a page of 100 and one 1 KiB value, in a database that holds nothing else.
  {
    RedisCtx r(redisHost, redisPort);
    freeReplyObject(r.Cmd({"DBSIZE"}));
    // 99 small keys plus bench:1k make the 100 keys of the page. The small ones carry a one-hour
    // expiry, so a scan meets keys with and without a time to live.
    for (int i = 0; i < 99; ++i) freeReplyObject(r.Cmd({"SET", "bench:key:" + std::to_string(i), "v", "EX", "3600"}));
    freeReplyObject(r.Cmd({"SET", "bench:1k", std::string(1024, 'x')}));
  }

  base::ctx::DefaultPermissionCodeRegistry registry(std::chrono::minutes(60));
  base::ctx::SetTokenSettings("bench-key-0123456789abcdef0123456789", 60);
  base::ctx::UseBeforeHandlerInterceptor(base::ctx::PermissionHandler(registry));
  base::ctx::UseAfterHandlerInterceptor(base::ctx::LogHandler);
  // The codes are stored for user 1, the same id the token below is made for; the two must agree
  // for the permission check to find them.
  registry.SaveCodes(1,
                     {"redis:list", "redis:save", "redis:del", "redis:data:read", "redis:data:write", "project:all"});
  const std::string token = base::ctx::CreateToken(1, "bench");

  auto secrets = base::utils::SecretBox::DerivedFrom("bench-secret");
  base::redis::ClientSettings clientSettings;
  server::redis::RedisModule module(*pool, secrets, registry, clientSettings);
  base::http::Engine engine;
  auto api = engine.Group("/api");
  for (const auto& t : module.Routes()) base::ctx::RegisterTable(api, t);
  base::http::ServerOptions so;
  so.ioThreads = std::atoi(Env("QUILLON_BENCH_IO_THREADS", "4").c_str());
  so.workerThreads = std::atoi(Env("QUILLON_BENCH_WORKER_THREADS", "32").c_str());
  base::http::Server server(engine, so);
  // Port 0 lets the system pick a free port, which Port() reports once Listen has bound it.
  server.Listen("127.0.0.1:0");
  const int port = server.Port();
  std::thread serving([&] { server.Serve(); });

  auto request = [&](const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + token + "\r\n\r\n";
  };
  const std::string scanReq = request("/api/redis/" + std::to_string(id) + "/scan/0/100");
  const std::string getReq = request("/api/redis/" + std::to_string(id) + "/string-value?key=bench:1k");
  {
    // Tries both routes once before measuring, so a wrong setup shows the start of its answer
    // instead of a meaningless rate.
    HttpConn probe(port);
    std::string body = probe.Exchange(scanReq);
    if (body.find("\"code\":200") == std::string::npos) {
      std::fprintf(stderr, "scan route failed: %s\n", body.substr(0, 300).c_str());
      return 1;
    }
    std::size_t keys = 0;
    // Counts the "key": fields as a plain text search; moving one character past each match is
    // enough to find the next one.
    for (std::size_t at = 0; (at = body.find("\"key\":", at)) != std::string::npos; ++at) ++keys;
    std::printf("scan page: %zu keys, answer %zu bytes\n", keys, body.size());
    body = probe.Exchange(getReq);
    if (body.find("\"code\":200") == std::string::npos) {
      std::fprintf(stderr, "string-value route failed: %s\n", body.substr(0, 300).c_str());
      return 1;
    }
  }

  // Three layers: this call fixes the request, the lambda it returns runs once per thread to open
  // a connection, and the innermost one is the measured exchange.
  auto routeWorker = [&](const std::string& req) {
    return [&, req] {
      auto conn = std::make_shared<HttpConn>(port);
      return [conn, req] {
        std::string body = conn->Exchange(req);
        // Checks only the start of the body, which costs little even for a large page; "code"
        // therefore has to stay the first field of the answer.
        if (body.rfind("{\"code\":200,", 0) != 0)
          throw std::runtime_error("route failed: " + body.substr(0, 200));
      };
    };
  };
  const std::string script(server::redis::kKeyInfoScript);
  auto bareScan = [&] {
    auto r = std::make_shared<RedisCtx>(redisHost, redisPort);
    return [r, script] {
      redisReply* page = r->Cmd({"SCAN", "0", "COUNT", "100"});
      // EVAL takes the script, the number of keys, then the keys. The empty third entry holds the
      // place for that number, known once the page is read: 100 keys fill 103 arguments.
      std::vector<std::string> args{"EVAL", script, ""};
      // A SCAN reply has two elements: the next cursor, unused here, and the array of keys.
      const redisReply* keys = page->element[1];
      for (size_t i = 0; i < keys->elements; ++i) args.emplace_back(keys->element[i]->str, keys->element[i]->len);
      args[2] = std::to_string(keys->elements);
      freeReplyObject(page);
      if (keys->elements > 0) freeReplyObject(r->Cmd(args));
      freeReplyObject(r->Cmd({"DBSIZE"}));
    };
  };
  auto bareGet = [&] {
    auto r = std::make_shared<RedisCtx>(redisHost, redisPort);
    return [r] { freeReplyObject(r->Cmd({"GET", "bench:1k"})); };
  };

  std::printf("%d callers, %d s per measurement\n", callers, seconds);
  std::fflush(stdout);
  std::printf("%-34s %14s %14s %7s\n", "", "route /s", "hiredis /s", "ratio");
  // The ratio is route over bare, so 0.40 means the route reaches 40 percent of the bare rate.
  auto row = [&](const char* name, double route, double bare) {
    std::printf("%-34s %14.0f %14.0f %7.2f\n", name, route, bare, route / bare);
  };
  // Alternating, so drift in the machine's load touches both sides alike.
  double scanBare = Rate(callers, seconds, bareScan);
  double scanRoute = Rate(callers, seconds, routeWorker(scanReq));
  row("scan, page of 100 keys", scanRoute, scanBare);
  double getBare = Rate(callers, seconds, bareGet);
  double getRoute = Rate(callers, seconds, routeWorker(getReq));
  row("string-value, 1 KiB", getRoute, getBare);
  // Where the difference lies: the module's client (cache lookup, pool lease) without HTTP.
  auto clientGet = [&] {
    // No per-thread setup here: every call looks up the instance again, so that lookup is part of
    // the measured cost.
    return [&] { module.Service().Instance(id)->Cli().Get("bench:1k"); };
  };
  double getClient = Rate(callers, seconds, clientGet);
  row("  the same through the client alone", getClient, getBare);

  // Stop comes before the join, as the serving thread ends only when Serve returns. The
  // interceptors are reset while the registry behind the permission check still exists.
  server.Stop(1);
  serving.join();
  base::ctx::ResetHandlerInterceptors();
  return 0;
}
