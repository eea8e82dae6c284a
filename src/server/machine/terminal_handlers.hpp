#pragma once
// The web terminal's route handler. It does not run through Handle: it upgrades the connection
// itself, checks the token and the permission itself, and reports a failure during set-up as one
// text message on the socket, which it then closes.
#include <memory>
#include <string_view>

#include "base/ctx/permission.hpp"
#include "base/ctx/session_watch.hpp"
#include "base/http/http.hpp"
#include "server/machine/terminal_service.hpp"

namespace server::machine {

class TerminalHandler {
 public:
  // The permission code the handler demands before it opens a terminal.
  static constexpr std::string_view kCode = "machine:terminal";

  // `terminals`, `permissions` and `tasks` (the session checks) must outlive the handler.
  TerminalHandler(TerminalService& terminals, base::ctx::PermissionCodeRegistry& permissions,
                  base::utils::PeriodicTasks& tasks);

  // GET /api/machines/:machineId/terminal?cols=&rows=&token=
  void Serve(base::http::Context& c);

 private:
  struct Setup;
  void Open(Setup& setup, const std::shared_ptr<base::http::WebSocket>& ws);

  TerminalService& terminals_;
  base::ctx::PermissionCodeRegistry& permissions_;  // also asked for project:all
  const base::ctx::HandlerInterceptorFunc permissionCheck_;
  const std::shared_ptr<const base::ctx::Permission> permission_;
  // Ends a terminal once its token is refused (account disabled or deleted, password changed,
  // signed out), wherever that happened.
  base::ctx::SessionWatch sessions_;
};

}  // namespace server::machine
