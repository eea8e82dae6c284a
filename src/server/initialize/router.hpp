#pragma once
// Assembly of the route tree.
#include <memory>
#include <string>
#include <vector>

#include "base/http/http.hpp"
#include "server/initialize/parts.hpp"

namespace server::initialize {

// Builds the engine from the server section the parts were given: the 404 answer, static paths,
// cross-origin headers and the feature routes under /api. Raises std::invalid_argument (the HTTP
// layer's text) for a bad static path.
// The routes hold references into `parts`, which must outlive the engine.
std::unique_ptr<base::http::Engine> InitRouter(Parts& parts);

// One route under /api and what guards it, as its feature's route table says.
struct ApiRoute {
  std::string method;
  std::string path;         // the full pattern: "/api/dbs/:dbId/exec-sql"
  std::string code;         // the permission code it demands; empty: none
  bool needToken = true;
  bool webSocket = false;   // answers over a WebSocket, its handler checking token and code itself
};

// Every route InitRouter adds under /api, from the same tables, in registration order.
std::vector<ApiRoute> ApiRoutes(Parts& parts);

// The engine of the metrics listener (server.metrics-address), serving /metrics with the counters
// of `main` and no token; null when metrics are off or no such listener is set. Both must
// outlive it.
std::unique_ptr<base::http::Engine> InitMetricsRouter(Parts& parts, const base::http::Engine& main);

}  // namespace server::initialize
