#pragma once
// Opening web terminals: which machine a signed-in account may open one on, and the session that
// joins the machine's shell to the browser's socket.
#include <cstdint>
#include <memory>

#include "base/http/http.hpp"
#include "server/machine/machine_deps.hpp"
#include "server/machine/machine_service.hpp"
#include "server/machine/terminal_session.hpp"

namespace server::machine {

class TerminalService {
 public:
  // `terminals` must outlive the service.
  TerminalService(MachineAccess machines, TerminalHub& terminals)
      : machines_(std::move(machines)), terminals_(terminals) {}

  // A terminal of cols x rows on the machine, joined to `ws`. Raises BizError with the text the
  // browser is sent: "获取客户端错误: 机器不存在" for a hidden or missing machine, "获取客户端错误:
  // %s" when its client cannot be had, "连接失败" when the shell cannot be opened (why is logged).
  std::shared_ptr<TerminalSession> Open(std::uint64_t machineId, const ProjectScope& scope, int cols, int rows,
                                        std::shared_ptr<base::http::WebSocket> ws);

  TerminalHub& Terminals() { return terminals_; }

 private:
  const MachineAccess machines_;
  TerminalHub& terminals_;
};

}  // namespace server::machine
