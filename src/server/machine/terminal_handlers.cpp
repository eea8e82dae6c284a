#include "server/machine/terminal_handlers.hpp"

#include <string>

#include "base/biz/assert.hpp"
#include "base/global/global.hpp"
#include "base/webx/webx.hpp"
#include "server/project/project_scope_of.hpp"
#include "server/machine/cli.hpp"

namespace server::devops::apis {

namespace ssh = infrastructure::machine;

// What the upgrade handler learnt, handed to the socket's handlers (all run one at a time, on
// the worker pool, after the upgrade handler returned).
struct MachineTerminal::Setup {
  std::string failure;  // set: sent to the browser, then the socket is closed
  int cols = 80;
  int rows = 40;
  std::uint64_t machineId = 0;
  domain::entity::ProjectScope scope;  // of the signed-in account
  std::string token;                   // that opened it, watched while the terminal lives
  std::shared_ptr<ssh::LogicSshWsSession> terminal;
  std::shared_ptr<void> watched;
};

namespace {

// The last line of a terminal whose sign-in ended.
constexpr std::string_view kSignedOut = "终端已断开: 登录已失效，请重新登录";

// A window size as asked for, or the default when it cannot be a window's.
int WindowSize(std::int64_t asked, int fallback) { return asked > 0 && asked <= 65535 ? static_cast<int>(asked) : fallback; }

}  // namespace

MachineTerminal::MachineTerminal(application::MachineAccess machines, base::ctx::PermissionCodeRegistry& permissions,
                                 base::utils::PeriodicTasks& tasks, ssh::TerminalHub& terminals)
    : machines_(std::move(machines)),
      permissions_(permissions),
      permissionCheck_(base::ctx::PermissionHandler(permissions)),
      permission_(base::ctx::NewPermission(std::string(kCode))),
      terminals_(terminals),
      sessions_(permissions, tasks) {}

void MachineTerminal::WsSSH(base::http::Context& c) {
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
    if (refused) throw base::biz::NewBizErr("没有权限");
    setup->token = base::ctx::RequestToken(c);
    setup->cols = WindowSize(base::webx::QueryInt(c, "cols", 80), 80);
    setup->rows = WindowSize(base::webx::QueryInt(c, "rows", 40), 40);
    const std::int64_t id = base::webx::PathParamInt(c, "machineId");
    base::biz::IsTrue(id > 0, "machineId错误");
    setup->machineId = static_cast<std::uint64_t>(id);
    setup->scope = application::ScopeOf(permissions_, rc);
  } catch (const base::biz::BizError& e) {
    setup->failure = e.Error();
  } catch (const std::exception& e) {
    setup->failure = e.what();
  }
}

void MachineTerminal::Open(Setup& setup, const std::shared_ptr<base::http::WebSocket>& ws) {
  auto fail = [&](const std::string& text) {
    ws->SendText(text);
    ws->Close();
  };
  if (!setup.failure.empty()) return fail(setup.failure);
  std::shared_ptr<ssh::Cli> cli;
  try {
    // A machine out of the account's project scope answers as a missing one.
    if (machines_.hidden(setup.machineId, setup.scope)) return fail("获取客户端错误: 机器不存在");
    cli = machines_.getCli(setup.machineId);
    base::biz::NotNil(cli, "获取客户端错误: 机器不存在");
  } catch (const base::biz::BizError& e) {
    return fail(e.Error());
  } catch (const std::exception& e) {
    return fail(std::string("获取客户端错误: ") + e.what());
  }
  try {
    setup.terminal = ssh::LogicSshWsSession::NewLogicSshWsSession(setup.cols, setup.rows, *cli, ws, terminals_);
    setup.watched = sessions_.Add(setup.token, [weak = std::weak_ptr<ssh::LogicSshWsSession>(setup.terminal)] {
      if (auto t = weak.lock()) t->End(kSignedOut);
    });
  } catch (const std::exception& e) {
    // The browser is told only that it failed; the operator's log says why.
    base::global::Log().Errorf("连接失败: %s", e.what());
    return fail("连接失败");
  }
}

}  // namespace server::devops::apis
