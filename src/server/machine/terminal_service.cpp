#include "server/machine/terminal_service.hpp"

#include <exception>
#include <string>

#include <fmt/format.h>

#include "base/biz/errors.hpp"
#include "base/global/global.hpp"
#include "server/common/store_failure.hpp"
#include "server/machine/cli.hpp"

namespace server::machine {

std::shared_ptr<TerminalSession> TerminalService::Open(std::uint64_t machineId, const ProjectScope& scope, int cols,
                                                       int rows, std::shared_ptr<base::http::WebSocket> ws) {
  std::shared_ptr<Cli> cli;
  try {
    // A machine out of the account's project scope answers as a missing one. The socket hears a
    // failed scope check as the query failure it is, not as a client failure.
    if (common::AnswerFailureAs("查询失败", [&] { return machines_.hidden(machineId, scope); }))
      throw base::biz::NotFound("获取客户端错误: 机器不存在");
    cli = machines_.getCli(machineId);
    if (!cli) throw base::biz::NotFound("获取客户端错误: 机器不存在");
  } catch (const base::biz::BizError&) {
    throw;
  } catch (const std::exception& e) {
    throw base::biz::Unavailable(std::string("获取客户端错误: ") + e.what());
  }
  try {
    return TerminalSession::Open(cols, rows, *cli, std::move(ws), terminals_);
  } catch (const std::exception& e) {
    // The browser is told only that it failed; the operator's log says why.
    base::global::Log().Error(fmt::format("连接失败: {}", e.what()));
    throw base::biz::Unavailable("连接失败");
  }
}

}  // namespace server::machine
