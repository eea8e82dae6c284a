#include "server/machine/terminal_handlers.hpp"

#include <string>

#include <fmt/format.h>

#include "base/biz/errors.hpp"
#include "base/global/global.hpp"
#include "base/webx/webx.hpp"
#include "server/machine/machine_handlers.hpp"

namespace server::machine {

// What the upgrade handler learnt, handed to the socket's handlers (all run one at a time, on
// the worker pool, after the upgrade handler returned).
struct TerminalHandler::Setup {
  std::string failure;  // set: sent to the browser, then the socket is closed
  int cols = 80;
  int rows = 40;
  std::uint64_t machineId = 0;
  ProjectScope scope;  // of the signed-in account
  std::string token;   // that opened it, watched while the terminal lives
  std::shared_ptr<TerminalSession> terminal;
  std::shared_ptr<void> watched;
};

namespace {

// The last line of a terminal whose sign-in ended.
constexpr std::string_view kSignedOut = "终端已断开: 登录已失效，请重新登录";

// A window size as asked for, or the default when it cannot be a window's.
int WindowSize(std::int64_t asked, int fallback) { return asked > 0 && asked <= 65535 ? static_cast<int>(asked) : fallback; }

}  // namespace

TerminalHandler::TerminalHandler(TerminalService& terminals, base::ctx::PermissionCodeRegistry& permissions,
                                 base::utils::PeriodicTasks& tasks)
    : terminals_(terminals),
      permissions_(permissions),
      permissionCheck_(base::ctx::PermissionHandler(permissions)),
      permission_(base::ctx::NewPermission(std::string(kCode))),
      sessions_(permissions, tasks) {}

void TerminalHandler::Serve(base::http::Context& c) {
  auto setup = std::make_shared<Setup>();
  base::http::WebSocketHandlers h;
  h.onOpen = [this, setup](std::shared_ptr<base::http::WebSocket> ws) { Open(*setup, ws); };
  h.onMessage = [setup](std::shared_ptr<base::http::WebSocket>, std::string message) {
    if (setup->terminal) setup->terminal->Receive(message);
  };
  h.onClose = [setup](std::shared_ptr<base::http::WebSocket> ws) {
    setup->watched.reset();
    if (!setup->terminal) return;
    setup->terminal->SocketEnded(ws->CloseCode(), ws->CloseError());
    setup->terminal.reset();
  };
  if (!c.UpgradeWebSocket(std::move(h))) {
    base::global::Log().Error("升级websocket失败");
    return;
  }
  // The checks that need the request run here; their outcome goes out once the socket is open.
  try {
    base::ctx::ReqCtx rc(&c);
    rc.WithRequiredPermission(permission_);
    std::exception_ptr refused;
    try {
      refused = permissionCheck_(rc);
    } catch (const base::biz::BizError&) {
      throw;  // the check could not be made (shared state unreachable): said as it is
    } catch (...) {
      refused = std::current_exception();
    }
    // The reason (no token, a bad one, the code missing) is not passed on.
    if (refused) throw base::biz::Forbidden("没有权限");
    setup->token = base::ctx::RequestToken(c);
    setup->cols = WindowSize(base::webx::QueryInt(c, "cols", 80), 80);
    setup->rows = WindowSize(base::webx::QueryInt(c, "rows", 40), 40);
    const std::int64_t id = base::webx::PathParamInt(c, "machineId");
    if (id <= 0) throw base::biz::ClientError("machineId错误");
    setup->machineId = static_cast<std::uint64_t>(id);
    setup->scope = ScopeOf(permissions_, rc);
  } catch (const base::biz::BizError& e) {
    setup->failure = e.Error();
  } catch (const std::exception& e) {
    setup->failure = e.what();
  }
}

void TerminalHandler::Open(Setup& setup, const std::shared_ptr<base::http::WebSocket>& ws) {
  auto fail = [&](const std::string& text) {
    ws->SendText(text);
    ws->Close();
  };
  if (!setup.failure.empty()) return fail(setup.failure);
  try {
    setup.terminal = terminals_.Open(setup.machineId, setup.scope, setup.cols, setup.rows, ws);
  } catch (const base::biz::BizError& e) {
    return fail(e.Error());
  }
  try {
    setup.watched = sessions_.Add(setup.token, [weak = std::weak_ptr<TerminalSession>(setup.terminal)] {
      if (auto t = weak.lock()) t->End(kSignedOut);
    });
  } catch (const std::exception& e) {
    base::global::Log().Error(fmt::format("连接失败: {}", e.what()));
    return fail("连接失败");
  }
}

}  // namespace server::machine
