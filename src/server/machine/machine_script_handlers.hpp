#pragma once
// Handlers of machine scripts: list, save, delete and run.
#include "base/ctx/permission.hpp"
#include "base/ctx/req_ctx.hpp"
#include "server/machine/machine_script_service.hpp"

namespace server::machine {

class MachineScriptHandlers {
 public:
  // `permissions` (asked for project:all) must outlive the handlers.
  MachineScriptHandlers(MachineScriptService& scripts, base::ctx::PermissionCodeRegistry& permissions)
      : scripts_(scripts), permissions_(permissions) {}

  void List(base::ctx::ReqCtx& rc);
  void Save(base::ctx::ReqCtx& rc);
  void Delete(base::ctx::ReqCtx& rc);
  void Run(base::ctx::ReqCtx& rc);

 private:
  MachineScriptService& scripts_;
  base::ctx::PermissionCodeRegistry& permissions_;
};

}  // namespace server::machine
