#include "server/machine/machine_script_handlers.hpp"

#include <fmt/format.h>

#include "base/webx/webx.hpp"
#include "server/machine/machine_form.hpp"
#include "server/machine/machine_handlers.hpp"

namespace server::machine {

namespace {

std::uint64_t ScriptIdOf(base::ctx::ReqCtx& rc) { return PathId(rc, "scriptId", "scriptId错误"); }

MachineScript ScriptOf(const MachineScriptForm& f) {
  MachineScript s;
  s.Id = f.Id;
  s.Name = f.Name;
  s.MachineId = f.MachineId;
  s.Type = f.Type;
  s.Description = f.Description;
  s.Script = f.Script;
  s.Params = f.Params;
  return s;
}

}  // namespace

void MachineScriptHandlers::List(base::ctx::ReqCtx& rc) {
  const std::uint64_t machineId = MachineIdOf(rc);
  auto page = base::webx::GetPageParam(*rc.WebCtx);
  rc.ResData = scripts_.List(machineId, page, ScopeOf(permissions_, rc)).ToJson();
}

void MachineScriptHandlers::Save(base::ctx::ReqCtx& rc) {
  MachineScriptForm f;
  base::webx::BindJsonAndValid(*rc.WebCtx, f);
  rc.ReqParam = f;
  MachineScript script = ScriptOf(f);
  script.SetBaseInfo(rc.LoginAccount);
  scripts_.Save(script, ScopeOf(permissions_, rc));
}

void MachineScriptHandlers::Delete(base::ctx::ReqCtx& rc) {
  const std::uint64_t scriptId = ScriptIdOf(rc);
  const MachineScript script = scripts_.ToDelete(scriptId, ScopeOf(permissions_, rc));
  rc.ReqParam = fmt::format("[scriptId: {}, name: {}, desc: {}, script: {}]", scriptId, script.Name,
                            script.Description, script.Script);
  scripts_.Delete(scriptId);
}

void MachineScriptHandlers::Run(base::ctx::ReqCtx& rc) {
  const std::uint64_t scriptId = ScriptIdOf(rc);
  const std::uint64_t machineId = MachineIdOf(rc);
  const ProjectScope scope = ScopeOf(permissions_, rc);
  const ScriptRun run =
      scripts_.PrepareRun(machineId, scriptId, rc.WebCtx->Req().Query("params").value_or(""), scope);
  // Recorded before the run, so a run that fails is logged with what it was.
  rc.ReqParam = fmt::format("[machineId: {}, scriptId: {}, name: {}]", machineId, scriptId, run.name);
  rc.ResData = scripts_.Run(run, scope);
}

}  // namespace server::machine
