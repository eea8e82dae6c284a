#include "server/machine/machine_file_module.hpp"

#include "server/machine/machine_module.hpp"

namespace server::machine {

MachineFileModule::MachineFileModule(base::mysql::Pool& db, MachineModule& machines,
                                     base::ctx::PermissionCodeRegistry& permissions,
                                     base::utils::BackgroundExecutor& background, base::utils::PeriodicTasks& tasks,
                                     TerminalOptions terminal)
    : MachineFileModule(db, machines.Machines().Access(), permissions, background, tasks, terminal) {}

std::vector<base::ctx::RouteTable> MachineFileModule::Routes() {
  using base::ctx::Bind;
  using F = MachineFileHandlers;
  F& h = fileHandlers_;
  TerminalHandler& terminal = terminalHandler_;
  return {{"machines",
           {
               //  method   path                                  handler                log                   code
               {"GET",    ":machineId/files",                   Bind(h, &F::List),     "",                   "machine:file:list"},
               {"POST",   ":machineId/files",                   Bind(h, &F::Save),     "新增机器文件配置",   "machine:file:add"},
               {"DELETE", ":machineId/files/:fileId",           Bind(h, &F::Delete),   "删除机器文件配置",   "machine:file:del"},
               {"GET",    ":machineId/files/:fileId/read",      Bind(h, &F::Read),     "读取机器文件内容",   "machine:file:read"},
               {"GET",    ":machineId/files/:fileId/read-dir",  Bind(h, &F::ReadDir),  "读取机器目录",       "machine:file:list"},
               {"POST",   ":machineId/files/:fileId/write",     Bind(h, &F::Write),    "写入or下载文件内容", "machine:file:write"},
               {"POST",   ":machineId/files/:fileId/upload",    Bind(h, &F::Upload),   "文件上传",           "machine:file:upload"},
               {"DELETE", ":machineId/files/:fileId/remove",    Bind(h, &F::Remove),   "删除文件or文件夹",   "machine:file:rm"},
           },
           // The terminal checks its token and permission (TerminalHandler::kCode) itself: it
           // answers over the socket, not in an envelope.
           {{":machineId/terminal", TerminalHandler::kCode, [&terminal](base::http::Context& c) { terminal.Serve(c); }}}}};
}

}  // namespace server::machine
