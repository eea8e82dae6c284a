/*
 * Answers the operators' probes and builds the metrics page. InitOpsRoutes puts health, readiness
 * and, if enabled, token-protected metrics on the main engine, while InitMetricsRoute puts metrics
 * without a token on another engine. Both metrics routes render through MetricsPage, which reads
 * request counters from an engine and gauges from the live Parts at each request. The handlers
 * keep references to the engines and to Parts, so these must outlive the serving of requests.
 */
#include "server/initialize/ops_routes.hpp"

#include <openssl/crypto.h>


#include <boost/json.hpp>

#include "base/ctx/token.hpp"
#include "base/metrics/metrics.hpp"
#include "server/initialize/parts.hpp"

#ifndef QUILLON_VERSION
#define QUILLON_VERSION "unknown"
#endif

namespace server::initialize {

namespace {

// A cached answer would hide a change of state from a probe or scraper.
void NoStore(base::http::Context& c) { c.SetHeader("Cache-Control", "no-store"); }

void Healthz(base::http::Context& c) {
  NoStore(c);
  c.Data(200, "application/json", R"({"status":"ok"})");
}

// Check may block until the probe's time-out, so this handler can hold its thread that long.
void Readyz(base::http::Context& c, ReadyProbe& probe) {
  NoStore(c);
  const std::string reason = probe.Check();
  if (reason.empty()) return c.Data(200, "application/json", R"({"status":"ok"})");
  // Serialized through the JSON library so that any character in the reason is escaped.
  boost::json::object body;
  body["status"] = "unavailable";
  body["reason"] = reason;
  c.Data(503, "application/json", boost::json::serialize(body));
}

double Num(std::size_t n) { return static_cast<double>(n); }

bool IsBearerScheme(std::string_view scheme) {
  constexpr std::string_view kBearer = "bearer";
  // Equal lengths keep the index into kBearer in range below.
  if (scheme.size() != kBearer.size()) return false;
  // Setting bit 0x20 lowers an ASCII capital: 'B' (0x42) becomes 'b' (0x62). Since only a letter's
  // two cases map to it, no other character slips through.
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if ((scheme[i] | 0x20) != kBearer[i]) return false;
  return true;
}

// Whether an Authorization header value is "Bearer <token>" (the scheme in any letter case) for
// the token of digest `want` (TokenDigest). Compared as digests, so neither the time nor the
// length of the comparison depends on the token.
bool BearerMatches(std::string_view authorization, const std::string& want) {
  // For "BEARER  abc" the scheme is the part before the first space, and the loop drops the second
  // space, leaving "abc" to be digested. A value without a space has no token and fails.
  const auto space = authorization.find(' ');
  if (space == std::string_view::npos || !IsBearerScheme(authorization.substr(0, space))) return false;
  std::string_view presented = authorization.substr(space + 1);
  while (!presented.empty() && presented.front() == ' ') presented.remove_prefix(1);
  const std::string got = base::ctx::TokenDigest(presented);
  // CRYPTO_memcmp reads want.size() bytes from both sides, so the sizes must be compared first.
  return got.size() == want.size() && CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0;
}

}  // namespace

// Each gauge is read in turn while the server works, so the figures are not one consistent
// snapshot.
std::string MetricsPage(const base::http::Engine& engine, Parts& parts) {
  namespace m = base::metrics;
  std::string out;
  out.reserve(16 * 1024);
  m::WriteHeader(out, "quillon_build_info", "gauge", "The server's version.");
  m::WriteSample(out, "quillon_build_info", {{"version", QUILLON_VERSION}}, std::uint64_t{1});
  engine.Stats().Write(out);

  m::WriteGauge(out, "quillon_terminals_open", "Web terminals (WebSocket) open.",
                Num(parts.machineFiles.Terminals().Count()));
  m::WriteGauge(out, "quillon_ssh_connections", "SSH clients of machines held in the cache.",
                Num(parts.machines.Clients().Count()));
  m::WriteGauge(out, "quillon_ssh_sessions_open", "SSH sessions (terminals, commands, file clients) open.",
                Num(parts.machines.Clients().OpenSessions()));
  m::WriteGauge(out, "quillon_db_pools", "Connection pools of managed databases held open.",
                Num(parts.dbs.Pools().Size()));
  m::WriteGauge(out, "quillon_db_pool_connections_busy", "Connections of managed databases' pools running a statement.",
                Num(parts.dbs.Pools().BusyConnections()));
  m::WriteGauge(out, "quillon_redis_clients", "Clients of managed Redis servers held in the cache.",
                Num(parts.redis.Cache().Size()));
  // Busy and idle come from one reading. With 5 open and 3 idle, 2 are busy; the comparison keeps
  // the result at 0 should idle ever exceed open.
  const auto console = parts.db->Stats();
  m::WriteGauge(out, "quillon_console_db_connections_busy", "Connections to the console database in use.",
                console.open > console.idle ? console.open - console.idle : 0);
  m::WriteGauge(out, "quillon_console_db_connections_idle", "Idle connections to the console database.",
                console.idle);
  // Loaded once, so the null test and the call use the same pointer. It is null while no server is
  // set, and the queue then shows as 0.
  const base::http::Server* server = parts.server.load(std::memory_order_acquire);
  m::WriteGauge(out, "quillon_worker_queue_length", "Requests waiting for a free handler thread.",
                server ? Num(server->QueuedTasks()) : 0);
  // A negative result means there is no figure; the sample is then left out instead of reporting a
  // false value.
  if (const long long rss = m::ResidentBytes(); rss >= 0)
    m::WriteGauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.", static_cast<double>(rss));
  if (const long long fds = m::OpenFds(); fds >= 0)
    m::WriteGauge(out, "process_open_fds", "Number of open file descriptors.", static_cast<double>(fds));
  return out;
}

// The page shows the counters of `counted`, not those of the engine that serves it.
void InitMetricsRoute(base::http::Engine& engine, const base::http::Engine& counted, Parts& parts) {
  engine.GET("/metrics", [&counted, &parts](base::http::Context& c) {
    NoStore(c);
    c.Data(200, base::metrics::kContentType, MetricsPage(counted, parts));
  });
}

void InitOpsRoutes(base::http::Engine& engine, Parts& parts, bool metrics, const std::string& metricsToken,
                   base::http::Handler notFound) {
  engine.HandleInline("GET", "/healthz", Healthz);
  engine.GET("/readyz", [&parts](base::http::Context& c) { Readyz(c, parts.ready); });
  if (!metrics) return;
  // Must precede the token route: with an empty token, its digest would become something a request
  // could match.
  if (metricsToken.empty()) return engine.HandleInline("GET", "/metrics", std::move(notFound));
  // The digest is computed once at registration, and the handler keeps only that, not the token.
  engine.GET("/metrics", [&engine, &parts, want = base::ctx::TokenDigest(metricsToken)](base::http::Context& c) {
    NoStore(c);
    if (!BearerMatches(c.Req().Header("Authorization"), want)) {
      c.SetHeader("WWW-Authenticate", "Bearer");
      return c.String(401, "401 Unauthorized\n");
    }
    c.Data(200, base::metrics::kContentType, MetricsPage(engine, parts));
  });
}

}  // namespace server::initialize
