#include "server/machine/machine_handlers.hpp"

#include "base/biz/errors.hpp"
#include "base/webx/webx.hpp"
#include "server/common/save_form.hpp"
#include "server/machine/machine_form.hpp"
#include "server/project/project_scope_of.hpp"

namespace server::machine {

namespace {

Machine MachineOf(const MachineForm& f) {
  Machine m;
  m.Id = f.Id;
  m.Name = f.Name;
  m.Ip = f.Ip;
  m.Username = f.Username;
  m.Password = f.Password;
  m.Port = f.Port;
  m.ProjectId = f.ProjectId;
  return m;
}

}  // namespace

std::uint64_t PathId(base::ctx::ReqCtx& rc, std::string_view name, std::string_view msg) {
  const std::int64_t v = base::webx::PathParamInt(*rc.WebCtx, name);
  if (v <= 0) throw base::biz::ClientError(std::string(msg));
  return static_cast<std::uint64_t>(v);
}

std::uint64_t MachineIdOf(base::ctx::ReqCtx& rc) { return PathId(rc, "machineId", "machineId错误"); }

ProjectScope ScopeOf(base::ctx::PermissionCodeRegistry& permissions, const base::ctx::ReqCtx& rc) {
  return ::server::project::ScopeOf(permissions, rc);
}

void MachineHandlers::List(base::ctx::ReqCtx& rc) {
  auto page = base::webx::GetPageParam(*rc.WebCtx);
  rc.ResData = machines_.List(ScopeOf(permissions_, rc), page).ToJson();
}

void MachineHandlers::Save(base::ctx::ReqCtx& rc) {
  MachineForm f;
  ::server::common::BindSaveForm(*rc.WebCtx, f);
  // No request parameter is recorded: the form holds the password.
  Machine machine = MachineOf(f);
  machine.SetBaseInfo(rc.LoginAccount);
  machines_.Save(machine, f.KeepPassword, ScopeOf(permissions_, rc));
}

void MachineHandlers::Delete(base::ctx::ReqCtx& rc) {
  const std::uint64_t id = PathId(rc, "id", "id错误");
  rc.ReqParam = id;
  machines_.Delete(id, ScopeOf(permissions_, rc));
}

void MachineHandlers::Status(base::ctx::ReqCtx& rc) {
  const std::uint64_t machineId = MachineIdOf(rc);
  rc.ResData = machines_.Status(machineId, ScopeOf(permissions_, rc));
}

}  // namespace server::machine
