#include "server/initialize/router.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/middleware/cors.hpp"
#include "base/utils/strings.hpp"
#include "server/initialize/ops_routes.hpp"

namespace server::initialize {

namespace {

// Every feature's route tables under /api, in registration order: the one list the router
// registers and ApiRoutes reads.
std::vector<base::ctx::RouteTable> FeatureTables(Parts& parts) {
  std::vector<base::ctx::RouteTable> all;
  auto add = [&all](std::vector<base::ctx::RouteTable> tables) {
    for (auto& t : tables) all.push_back(std::move(t));
  };
  add(parts.sys.Routes());
  add(parts.projects.Routes());
  add(parts.dbs.Routes());
  add(parts.redis.Routes());
  add(parts.machines.Routes());
  add(parts.machineFiles.Routes());
  return all;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path as users read it (percent escapes decoded); the raw text when decoding would not give
// valid text.
std::string ReadablePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return std::string(raw);
    int hi = HexValue(raw[i + 1]), lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::string(raw);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (base::utils::ValidUtf8(out)) return out;
  // Not text once decoded: the raw form, whose bytes outside ASCII are escaped too, so the answer
  // is always valid UTF-8.
  return base::utils::EscapeNonAscii(raw);
}

void NotFound(base::http::Context& c) {
  boost::json::object body;
  body["code"] = 404;
  body["msg"] = fmt::format("not found '{}:{}'", c.Req().Method(), ReadablePath(c.Req().Path()));
  c.JSON(404, body);
}

}  // namespace

std::vector<ApiRoute> ApiRoutes(Parts& parts) {
  // Paths joined as the engine joins them.
  base::http::Engine paths;
  base::http::RouterGroup api = paths.Group("/api");
  auto full = [&](std::string_view group, std::string_view path) {
    std::string out = api.Group(group).BasePath();
    if (!path.empty()) out += "/" + std::string(path);
    return out;
  };
  std::vector<ApiRoute> out;
  for (const base::ctx::RouteTable& t : FeatureTables(parts)) {
    for (const base::ctx::SocketRoute& s : t.Sockets)
      out.push_back({"GET", full(t.Group, s.Path), std::string(s.Code), true, true});
    for (const base::ctx::Route& r : t.Routes)
      out.push_back({std::string(r.Method), full(t.Group, r.Path), std::string(r.Code),
                     r.NeedToken != base::ctx::Token::NotRequired, false});
  }
  return out;
}

std::unique_ptr<base::http::Engine> InitRouter(Parts& parts) {
  const base::config::Server& server = parts.http;
  // Bare: no request logging, no recovery; API handlers catch their own failures.
  auto engine = std::make_unique<base::http::Engine>();
  engine->SetMaxMultipartMemory(8u << 20);
  engine->NoRoute(NotFound);
  engine->NoRouteInline();  // NotFound and Cors, the only engine middleware, never block
  engine->SetCounting(server.Metrics);
  // Outside /api and before Cors: probes and scrapers are no browsers.
  InitOpsRoutes(*engine, parts, server.Metrics, server.MetricsToken, NotFound);

  // Registered before Cors, so static files are served without cross-origin headers.
  for (const auto& s : server.Static) engine->Static(s.RelativePath, s.Root);
  for (const auto& f : server.StaticFile) engine->StaticFile(f.RelativePath, f.Filepath);

  if (server.Cors) engine->Use(base::middleware::Cors());

  base::http::RouterGroup api = engine->Group("/api");
  for (const base::ctx::RouteTable& t : FeatureTables(parts)) base::ctx::RegisterTable(api, t);
  return engine;
}

std::unique_ptr<base::http::Engine> InitMetricsRouter(Parts& parts, const base::http::Engine& main) {
  const base::config::Server& server = parts.http;
  if (!server.Metrics || server.MetricsAddress.empty()) return nullptr;
  auto engine = std::make_unique<base::http::Engine>();
  engine->SetCounting(false);
  InitMetricsRoute(*engine, main, parts);
  return engine;
}

}  // namespace server::initialize
