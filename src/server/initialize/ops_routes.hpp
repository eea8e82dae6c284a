#pragma once
// Routes for operators, outside /api and without a sign-in token or an operation log:
//   GET /healthz  the process serves (no database call)
//   GET /readyz   the console database answers a ping within 1 s; 503 with a short reason if not
//   GET /metrics  the Prometheus text page (only with server.metrics), on the main port only for
//                 "Authorization: Bearer <server.metrics-token>"
// The metrics page holds counts only: route patterns, codes and sizes, never user data, key
// names or SQL. The main port may face anyone, so there the page needs the token: without a
// token set it answers as a path of no route does, and a missing or wrong token gets 401. The
// listener of server.metrics-address serves it without one (the operator chose where it listens).
#include <string>

#include "base/http/http.hpp"

namespace server::initialize {

struct Parts;

// /metrics is registered only when `metrics` is true; it answers as `notFound` when
// `metricsToken` is empty.
void InitOpsRoutes(base::http::Engine& engine, Parts& parts, bool metrics, const std::string& metricsToken,
                   base::http::Handler notFound);
// /metrics alone on `engine` (a listener of its own, no token), with the counters of `counted`.
void InitMetricsRoute(base::http::Engine& engine, const base::http::Engine& counted, Parts& parts);

// The metrics page: the engine's request counters, the parts' gauges and the process's figures.
std::string MetricsPage(const base::http::Engine& engine, Parts& parts);

}  // namespace server::initialize
