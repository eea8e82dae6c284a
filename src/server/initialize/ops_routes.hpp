#pragma once
// Routes for operators, outside /api and without a token or an operation log:
//   GET /healthz  the process serves (no database call)
//   GET /readyz   the console database answers a ping within 1 s; 503 with a short reason if not
//   GET /metrics  the Prometheus text page (only with server.metrics)
// The metrics page holds counts only: route patterns, codes and sizes, never user data, key
// names or SQL.
#include <string>

#include "base/http/http.hpp"

namespace server::initialize {

struct Parts;

// /metrics is registered only when `metrics` is true.
void InitOpsRoutes(base::http::Engine& engine, Parts& parts, bool metrics);
// /metrics alone on `engine` (a listener of its own), with the counters of `counted`.
void InitMetricsRoute(base::http::Engine& engine, const base::http::Engine& counted, Parts& parts);

// The metrics page: the engine's request counters, the parts' gauges and the process's figures.
std::string MetricsPage(const base::http::Engine& engine, Parts& parts);

}  // namespace server::initialize
