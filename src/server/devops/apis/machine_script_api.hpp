#pragma once
// Handlers of machine scripts: list, save, delete and run.
#include <chrono>
#include <cstdint>

#include "base/ctx/req_ctx.hpp"
#include "server/devops/application/machine_app.hpp"
#include "server/devops/application/machine_script_app.hpp"

namespace server::devops::apis {

// The path parameter scriptId: raises "scriptId错误" unless it is a positive integer.
std::uint64_t GetMachineScriptId(base::ctx::ReqCtx& rc);

class MachineScript {
 public:
  // `runTimeout` bounds one run of a script.
  MachineScript(application::MachineScript& scriptApp, application::Machine& machineApp,
                std::chrono::milliseconds runTimeout)
      : MachineScriptApp(scriptApp), MachineApp(machineApp), runTimeout_(runTimeout) {}

  void MachineScripts(base::ctx::ReqCtx& rc);
  void SaveMachineScript(base::ctx::ReqCtx& rc);
  void DeleteMachineScript(base::ctx::ReqCtx& rc);
  void RunMachineScript(base::ctx::ReqCtx& rc);

  application::MachineScript& MachineScriptApp;
  application::Machine& MachineApp;

 private:
  std::chrono::milliseconds runTimeout_;
};

}  // namespace server::devops::apis
