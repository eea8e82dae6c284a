#pragma once
// Assembly of the route tree.
#include <memory>

#include "base/http/http.hpp"
#include "server/initialize/parts.hpp"

namespace server::initialize {

// Builds the engine from Conf(): mode, the 404 answer, static paths, cross-origin headers and the
// feature routes under /api. Raises std::invalid_argument (the HTTP layer's text) for an unknown
// mode or a bad static path.
// The routes hold references into `parts`, which must outlive the engine.
std::unique_ptr<base::http::Engine> InitRouter(Parts& parts);

// The engine of the metrics listener (server.metrics-address), serving /metrics with the counters
// of `main`; null when metrics are off or served on the main port. Both must outlive it.
std::unique_ptr<base::http::Engine> InitMetricsRouter(Parts& parts, const base::http::Engine& main);

}  // namespace server::initialize
