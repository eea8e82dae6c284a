#pragma once
// Handlers of machine scripts: list, save, delete and run.
#include <chrono>
#include <cstdint>

#include "base/ctx/permission.hpp"
#include "base/ctx/req_ctx.hpp"
#include "server/machine/machine_service.hpp"
#include "server/machine/machine_script_service.hpp"

namespace server::devops::apis {

// The path parameter scriptId: raises "scriptId错误" unless it is a positive integer.
std::uint64_t GetMachineScriptId(base::ctx::ReqCtx& rc);

class MachineScript {
 public:
  // `runTimeout` bounds one run of a script; `permissions` (the registry the permission check
  // asks; these handlers ask it for project:all) must outlive the handlers.
  MachineScript(application::MachineScript& scriptApp, application::Machine& machineApp,
                base::ctx::PermissionCodeRegistry& permissions, std::chrono::milliseconds runTimeout)
      : MachineScriptApp(scriptApp), MachineApp(machineApp), Permissions(permissions), runTimeout_(runTimeout) {}

  void MachineScripts(base::ctx::ReqCtx& rc);
  void SaveMachineScript(base::ctx::ReqCtx& rc);
  void DeleteMachineScript(base::ctx::ReqCtx& rc);
  void RunMachineScript(base::ctx::ReqCtx& rc);

  application::MachineScript& MachineScriptApp;
  application::Machine& MachineApp;
  base::ctx::PermissionCodeRegistry& Permissions;

 private:
  std::chrono::milliseconds runTimeout_;
};

}  // namespace server::devops::apis
