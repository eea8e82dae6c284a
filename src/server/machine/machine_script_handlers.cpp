#include "server/machine/machine_script_handlers.hpp"

#include <string>
#include <vector>

#include "base/biz/assert.hpp"
#include "base/utils/copy.hpp"
#include "base/utils/sprintf.hpp"
#include "base/webx/webx.hpp"
#include "server/machine/machine_form.hpp"
#include "server/machine/machine_handlers.hpp"
#include "server/machine/machine_vo.hpp"
#include "server/project/project_scope_of.hpp"
#include "server/machine/cli.hpp"

namespace server::devops::apis {

using base::utils::Sprintf;
using domain::entity::kSharedScriptMachineId;
using ScriptRow = domain::entity::MachineScript;

namespace {

// A script of a machine out of the scope is one that does not exist; shared scripts belong to no
// machine.
bool Hidden(application::Machine& machines, const ScriptRow& script, const domain::entity::ProjectScope& scope) {
  return script.MachineId != kSharedScriptMachineId && machines.Hidden(script.MachineId, scope);
}

}  // namespace

std::uint64_t GetMachineScriptId(base::ctx::ReqCtx& rc) {
  const std::int64_t v = base::webx::PathParamInt(*rc.WebCtx, "scriptId");
  base::biz::IsTrue(v > 0, "scriptId错误");
  return static_cast<std::uint64_t>(v);
}

void MachineScript::MachineScripts(base::ctx::ReqCtx& rc) {
  ScriptRow condition;
  condition.MachineId = GetMachineId(rc);
  auto page = base::webx::GetPageParam(*rc.WebCtx);
  // A machine out of the account's scope has no scripts, as a missing one has none.
  if (MachineApp.Hidden(condition.MachineId, application::ScopeOf(Permissions, rc))) {
    rc.ResData = base::model::PageResult<vo::MachineScriptVO>{}.ToJson();
    return;
  }
  std::vector<ScriptRow> rows;
  auto found = MachineScriptApp.GetPageList(condition, page, rows);
  base::model::PageResult<vo::MachineScriptVO> out{found.Total, {}};
  out.List.reserve(found.List.size());
  for (const auto& s : found.List) out.List.push_back({s.Id, s.Name, s.Script, s.Type, s.Description, s.Params, s.MachineId});
  rc.ResData = out.ToJson();
}

void MachineScript::SaveMachineScript(base::ctx::ReqCtx& rc) {
  form::MachineScriptForm f;
  base::webx::BindJsonAndValid(*rc.WebCtx, f);
  rc.ReqParam = f;
  ScriptRow script;
  if (auto err = base::utils::Copy(script, f)) throw std::runtime_error(err.Error());
  script.SetBaseInfo(rc.LoginAccount);
  const auto scope = application::ScopeOf(Permissions, rc);
  base::biz::IsTrue(!Hidden(MachineApp, script, scope), "该机器不存在");
  if (script.Id != 0) {
    // An edit may not take over a script of a machine out of the scope.
    std::optional<ScriptRow> stored = MachineScriptApp.GetById(script.Id, {"machine_id"});
    base::biz::IsTrue(!stored || stored->MachineId == script.MachineId || !Hidden(MachineApp, *stored, scope),
                      "该脚本不存在");
  }
  MachineScriptApp.Save(script);
}

void MachineScript::DeleteMachineScript(base::ctx::ReqCtx& rc) {
  const std::uint64_t scriptId = GetMachineScriptId(rc);
  std::optional<ScriptRow> script = MachineScriptApp.GetById(scriptId);
  base::biz::IsTrue(script && !Hidden(MachineApp, *script, application::ScopeOf(Permissions, rc)), "该脚本不存在");
  rc.ReqParam = Sprintf("[scriptId: %d, name: %s, desc: %s, script: %s]", scriptId, script->Name,
                        script->Description, script->Script);
  MachineScriptApp.Delete(scriptId);
}

void MachineScript::RunMachineScript(base::ctx::ReqCtx& rc) {
  const std::uint64_t scriptId = GetMachineScriptId(rc);
  const std::uint64_t machineId = GetMachineId(rc);
  std::optional<ScriptRow> script = MachineScriptApp.GetById(scriptId, {"machine_id", "name", "script"});
  const auto scope = application::ScopeOf(Permissions, rc);
  base::biz::IsTrue(script && !Hidden(MachineApp, *script, scope), "该脚本不存在");
  base::biz::IsTrue(script->MachineId == kSharedScriptMachineId || script->MachineId == machineId,
                    "该脚本不属于该机器");
  const std::string command =
      application::FillScriptParams(script->Script, rc.WebCtx->Req().Query("params").value_or(""));
  // Recorded before the run, so a run that fails is logged with what it was.
  rc.ReqParam = Sprintf("[machineId: %d, scriptId: %d, name: %s]", machineId, scriptId, script->Name);
  // A machine's own script has had its machine checked with it; a shared one runs only on a machine
  // of the scope.
  auto cli = script->MachineId == machineId ? MachineApp.GetCli(machineId) : MachineApp.GetCli(machineId, scope);
  std::string output;
  try {
    output = cli->Run(command, runTimeout_);
  } catch (const std::exception& e) {
    throw base::biz::NewBizErr(Sprintf("执行命令失败：%s", e.what()));
  }
  rc.ResData = output;
}

}  // namespace server::devops::apis
