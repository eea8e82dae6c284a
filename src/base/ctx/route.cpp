/*
 * Turns route tables into HTTP handlers, checking each route when it is registered, not when it is
 * called. What a route demands is worked out once and captured by its closure; each request then
 * gets its own ReqCtx, goes through Handle and leaves its result code on the HTTP context.
 */
#include "base/ctx/route.hpp"

#include <stdexcept>
#include <string>

#include "base/biz/biz_error.hpp"
#include "base/webx/webx.hpp"

namespace base::ctx {

namespace {

// The envelope's code for the request counters; rethrown only on the failure path.
int EnvelopeCode(const ReqCtx& rc) {
  if (!rc.Err) return biz::Success.Code();
  return webx::DescribeFailure(rc.Err).code;
}

}  // namespace

http::Handler RouteHandler(const Route& r) {
  if (!r.Handler) throw std::invalid_argument("route " + std::string(r.Method) + " " + std::string(r.Path) + " has no handler");
  if (!r.Code.empty() && r.NeedToken == Token::NotRequired)
    throw std::invalid_argument("route " + std::string(r.Method) + " " + std::string(r.Path) +
                                " names a permission code but needs no token");
  std::shared_ptr<const LogInfo> logInfo = r.Log.empty() ? nullptr : NewLogInfo(std::string(r.Log), r.LogResp);
  std::shared_ptr<const Permission> permission = r.Code.empty() ? nullptr : NewPermission(std::string(r.Code));
  // Replaces the permission made above but carries the code over: with an empty code the route
  // gets Permission{true, "", true}, since a null permission could not carry the flag.
  if (r.NeedToken == Token::BeforePasswordChange)
    permission = std::make_shared<const Permission>(Permission{true, std::string(r.Code), true});
  const bool open = r.NeedToken == Token::NotRequired;
  return [handler = r.Handler, logInfo, permission, open](http::Context& c) {
    ReqCtx rc = NewReqCtxWithWeb(c);
    if (logInfo) rc.WithLog(logInfo);
    if (permission) rc.WithRequiredPermission(permission);
    // Overwrites RequiredPermission, which loses no code: an open route that names one was refused
    // above.
    if (open) rc.WithNeedToken(false);
    rc.Handle(handler);
    // Must follow Handle, which has stored any failure in Err by then. An exception from an
    // after-interceptor leaves Handle and skips this line.
    c.SetResultCode(EnvelopeCode(rc));
  };
}

void RegisterRoutes(http::RouterGroup& group, std::span<const Route> routes) {
  for (const Route& r : routes) group.Handle(r.Method, r.Path, RouteHandler(r));
}

void RegisterRoutes(http::RouterGroup& group, std::initializer_list<Route> routes) {
  RegisterRoutes(group, std::span<const Route>(routes.begin(), routes.size()));
}

void RegisterTable(http::RouterGroup& api, const RouteTable& table) {
  http::RouterGroup g = api.Group(table.Group);
  for (const SocketRoute& s : table.Sockets) g.GET(s.Path, s.Handler);
  RegisterRoutes(g, std::span<const Route>(table.Routes));
}

}  // namespace base::ctx
