/*
 * Builds the route table of the machines' files and joins it to the web terminal's socket route.
 * Each file row ties a method and path to a member function of one handler object, with a log text
 * and a permission code. The module's table then puts these rows and the terminal under the same
 * machines group.
 */
#include "server/machine/machine_file_routes.hpp"

#include "server/machine/machine_file_module.hpp"

namespace server::devops::routers {

std::vector<base::ctx::Route> MachineFileRoutes(MachineFileModule& m) {
  apis::MachineFile& h = m.Api();
  using base::ctx::Bind;
  using F = apis::MachineFile;
  // Listing entries and reading a directory share one code, so a grant covers both. Deleting an
  // entry and removing a file on the machine have separate codes, and so can be granted apart.
  return {
      //  method   path                                  handler                          log                   code
      {"GET",    ":machineId/files",                   Bind(h, &F::MachineFiles),      "",                   "machine:file:list"},
      {"POST",   ":machineId/files",                   Bind(h, &F::SaveMachineFiles),  "新增机器文件配置",   "machine:file:add"},
      {"DELETE", ":machineId/files/:fileId",           Bind(h, &F::DeleteFile),        "删除机器文件配置",   "machine:file:del"},
      {"GET",    ":machineId/files/:fileId/read",      Bind(h, &F::ReadFileContent),   "读取机器文件内容",   "machine:file:read"},
      {"GET",    ":machineId/files/:fileId/read-dir",  Bind(h, &F::GetDirEntry),       "读取机器目录",       "machine:file:list"},
      {"POST",   ":machineId/files/:fileId/write",     Bind(h, &F::WriteFileContent),  "写入or下载文件内容", "machine:file:write"},
      {"POST",   ":machineId/files/:fileId/upload",    Bind(h, &F::UploadFile),        "文件上传",           "machine:file:upload"},
      {"DELETE", ":machineId/files/:fileId/remove",    Bind(h, &F::RemoveFile),        "删除文件or文件夹",   "machine:file:rm"},
  };
}

}  // namespace server::devops::routers

namespace server::devops {

std::vector<base::ctx::RouteTable> MachineFileModule::Routes() {
  // The terminal checks its token and permission (MachineTerminal::kCode) itself: it answers
  // over the socket, not in an envelope.
  apis::MachineTerminal& terminal = TerminalApi();
  // The lambda holds the terminal by reference, so it must not be called once the module is gone.
  return {{routers::kMachineGroup,
           routers::MachineFileRoutes(*this),
           {{routers::kTerminalPath, apis::MachineTerminal::kCode,
             [&terminal](base::http::Context& c) { terminal.WsSSH(c); }}}}};
}

}  // namespace server::devops
