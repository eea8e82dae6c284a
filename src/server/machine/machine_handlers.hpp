#pragma once
// Handlers of the machine registry and the machine status.
#include <cstdint>
#include <string_view>

#include "base/ctx/permission.hpp"
#include "base/ctx/req_ctx.hpp"
#include "server/machine/machine_service.hpp"

namespace server::machine {

// A positive integer path parameter, else ClientError(msg).
std::uint64_t PathId(base::ctx::ReqCtx& rc, std::string_view name, std::string_view msg);
// The path parameter machineId ("machineId错误").
std::uint64_t MachineIdOf(base::ctx::ReqCtx& rc);
// The project scope of the request's account (asking `permissions` for project:all).
ProjectScope ScopeOf(base::ctx::PermissionCodeRegistry& permissions, const base::ctx::ReqCtx& rc);

class MachineHandlers {
 public:
  // `permissions` (the registry the permission check asks; these handlers ask it for
  // project:all) must outlive the handlers.
  MachineHandlers(MachineService& machines, base::ctx::PermissionCodeRegistry& permissions)
      : machines_(machines), permissions_(permissions) {}

  void List(base::ctx::ReqCtx& rc);
  void Save(base::ctx::ReqCtx& rc);
  void Delete(base::ctx::ReqCtx& rc);
  void Status(base::ctx::ReqCtx& rc);

 private:
  MachineService& machines_;
  base::ctx::PermissionCodeRegistry& permissions_;
};

}  // namespace server::machine
