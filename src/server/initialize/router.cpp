#include "server/initialize/router.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "base/config/config.hpp"
#include "base/middleware/cors.hpp"
#include "base/utils/sprintf.hpp"
#include "base/utils/strings.hpp"
#include "server/machine/terminal_handlers.hpp"
#include "server/db/db_routes.hpp"
#include "server/machine/machine_file_routes.hpp"
#include "server/machine/machine_routes.hpp"
#include "server/project/project_routes.hpp"
#include "server/redis/redis_routes.hpp"
#include "server/initialize/ops_routes.hpp"
#include "server/sys/account_routes.hpp"
#include "server/sys/captcha_routes.hpp"
#include "server/sys/resource_routes.hpp"
#include "server/sys/role_routes.hpp"

namespace server::initialize {

namespace {

// Every feature adds its routes to the /api group, in this order (ApiRoutes lists the same).
void InitFeatureRoutes(base::http::RouterGroup& api, Parts& parts) {
  sys::routers::InitCaptchaRouter(api, parts.sys);
  sys::routers::InitAccountRouter(api, parts.sys);
  sys::routers::InitResourceRouter(api, parts.sys);
  sys::routers::InitRoleRouter(api, parts.sys);
  devops::routers::InitProjectRouter(api, parts.projects);
  devops::routers::InitDbRouter(api, parts.dbs);
  devops::routers::InitRedisRouter(api, parts.redis);
  devops::routers::InitMachineRouter(api, parts.machines);
  devops::routers::InitMachineScriptRouter(api, parts.machines);
  devops::routers::InitMachineFileRouter(api, parts.machineFiles);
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
  body["msg"] = base::utils::Sprintf("not found '%s:%s'", c.Req().Method(), ReadablePath(c.Req().Path()));
  c.JSON(404, body);
}

}  // namespace

std::vector<ApiRoute> ApiRoutes(Parts& parts) {
  struct Table {
    std::string_view group;  // relative to /api; empty: the /api group itself
    std::vector<base::ctx::Route> routes;
  };
  const Table tables[] = {
      {sys::routers::kCaptchaGroup, sys::routers::CaptchaRoutes(parts.sys)},
      {sys::routers::kAccountGroup, sys::routers::AccountRoutes(parts.sys)},
      {sys::routers::kResourceGroup, sys::routers::ResourceRoutes(parts.sys)},
      {sys::routers::kRoleGroup, sys::routers::RoleRoutes(parts.sys)},
      {"", devops::routers::OwnProjectRoutes(parts.projects)},
      {devops::routers::kProjectGroup, devops::routers::ProjectRoutes(parts.projects)},
      {devops::routers::kDbGroup, devops::routers::DbRoutes(parts.dbs)},
      {devops::routers::kRedisGroup, devops::routers::RedisRoutes(parts.redis)},
      {devops::routers::kMachineGroup, devops::routers::MachineRoutes(parts.machines)},
      {devops::routers::kMachineGroup, devops::routers::MachineScriptRoutes(parts.machines)},
      {devops::routers::kMachineGroup, devops::routers::MachineFileRoutes(parts.machineFiles)},
  };
  // Paths joined as the engine joins them.
  base::http::Engine paths;
  base::http::RouterGroup api = paths.Group("/api");
  auto full = [&](std::string_view group, std::string_view path) {
    std::string out = api.Group(group).BasePath();
    if (!path.empty()) out += "/" + std::string(path);
    return out;
  };
  std::vector<ApiRoute> out;
  for (const Table& t : tables)
    for (const base::ctx::Route& r : t.routes)
      out.push_back({std::string(r.Method), full(t.group, r.Path), std::string(r.Code),
                     r.NeedToken != base::ctx::Token::NotRequired, false});
  out.push_back({"GET", full(devops::routers::kMachineGroup, devops::routers::kTerminalPath),
                 std::string(devops::apis::MachineTerminal::kCode), true, true});
  return out;
}

std::unique_ptr<base::http::Engine> InitRouter(Parts& parts) {
  const auto& server = *base::config::Conf().Server;

  const base::http::Mode mode = base::http::ParseMode(server.Model);
  // Bare: no request logging, no recovery; API handlers catch their own failures.
  auto engine = std::make_unique<base::http::Engine>();
  engine->SetMode(mode);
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
  InitFeatureRoutes(api, parts);
  return engine;
}

std::unique_ptr<base::http::Engine> InitMetricsRouter(Parts& parts, const base::http::Engine& main) {
  const auto& server = *base::config::Conf().Server;
  if (!server.Metrics || server.MetricsAddress.empty()) return nullptr;
  auto engine = std::make_unique<base::http::Engine>();
  engine->SetMode(main.GetMode());
  engine->SetCounting(false);
  InitMetricsRoute(*engine, main, parts);
  return engine;
}

}  // namespace server::initialize
