#pragma once
// Handlers of the machine registry and the machine status.
#include <chrono>
#include <cstdint>

#include "base/ctx/req_ctx.hpp"
#include "server/devops/application/machine_app.hpp"

namespace server::devops::apis {

// The path parameter machineId: raises "machineId错误" unless it is a positive integer.
std::uint64_t GetMachineId(base::ctx::ReqCtx& rc);

class Machine {
 public:
  // `topTimeout` bounds the status command.
  Machine(application::Machine& machineApp, std::chrono::milliseconds topTimeout)
      : MachineApp(machineApp), topTimeout_(topTimeout) {}

  void Machines(base::ctx::ReqCtx& rc);
  void SaveMachine(base::ctx::ReqCtx& rc);
  void DeleteMachine(base::ctx::ReqCtx& rc);
  void Top(base::ctx::ReqCtx& rc);

  application::Machine& MachineApp;

 private:
  std::chrono::milliseconds topTimeout_;
};

}  // namespace server::devops::apis
