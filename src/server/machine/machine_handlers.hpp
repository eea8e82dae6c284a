#pragma once
// Handlers of the machine registry and the machine status.
#include <chrono>
#include <cstdint>

#include "base/ctx/permission.hpp"
#include "base/ctx/req_ctx.hpp"
#include "server/machine/machine_service.hpp"

namespace server::devops::apis {

// The path parameter machineId: raises "machineId错误" unless it is a positive integer.
std::uint64_t GetMachineId(base::ctx::ReqCtx& rc);

class Machine {
 public:
  // `topTimeout` bounds the status command; `permissions` (the registry the permission check
  // asks; these handlers ask it for project:all) must outlive the handlers.
  Machine(application::Machine& machineApp, base::ctx::PermissionCodeRegistry& permissions,
          std::chrono::milliseconds topTimeout)
      : MachineApp(machineApp), Permissions(permissions), topTimeout_(topTimeout) {}

  void Machines(base::ctx::ReqCtx& rc);
  void SaveMachine(base::ctx::ReqCtx& rc);
  void DeleteMachine(base::ctx::ReqCtx& rc);
  void Top(base::ctx::ReqCtx& rc);

  application::Machine& MachineApp;
  base::ctx::PermissionCodeRegistry& Permissions;

 private:
  std::chrono::milliseconds topTimeout_;
};

}  // namespace server::devops::apis
