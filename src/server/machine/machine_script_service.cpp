#include "server/machine/machine_script_service.hpp"

#include <exception>

#include <fmt/format.h>

#include "base/biz/errors.hpp"
#include "base/utils/json_map.hpp"
#include "base/utils/template.hpp"
#include "server/machine/cli.hpp"
#include "server/machine/shell_words.hpp"
#include "server/machine/stored_row.hpp"

namespace server::machine {

namespace {

// Characters that let inserted text end the command, start another, substitute, redirect, quote
// its way out of the script's own quotes or comment out the rest of the line.
bool ShellSpecial(unsigned char c) {
  switch (c) {
    case ';': case '&': case '|': case '$': case '`': case '<': case '>':
    case '(': case ')': case '\\': case '"': case '\'': case '#':
      return true;
    default:
      return (c < 0x20 && c != '\t') || c == 0x7f;
  }
}

}  // namespace

bool MachineScriptService::Hidden(const MachineScript& script, const ProjectScope& scope) {
  return script.MachineId != kSharedScriptMachineId && machines_.Hidden(script.MachineId, scope);
}

base::model::PageResult<MachineScriptVO> MachineScriptService::List(std::uint64_t machineId,
                                                                    const base::model::PageParam& page,
                                                                    const ProjectScope& scope) {
  if (machines_.Hidden(machineId, scope)) return {};
  auto found = scripts_.List(machineId, page);
  base::model::PageResult<MachineScriptVO> out{found.Total, {}};
  out.List.reserve(found.List.size());
  for (const auto& s : found.List)
    out.List.push_back({s.Id, s.Name, s.Script, s.Type, s.Description, s.Params, s.MachineId});
  return out;
}

void MachineScriptService::Save(MachineScript& script, const ProjectScope& scope) {
  if (Hidden(script, scope)) throw base::biz::NotFound("该机器不存在");
  if (script.Id != 0) {
    // An edit may not take over a script of a machine out of the scope.
    std::optional<MachineScript> stored = scripts_.ById(script.Id, {"machine_id"});
    if (stored && stored->MachineId != script.MachineId && Hidden(*stored, scope))
      throw base::biz::NotFound("该脚本不存在");
  }
  if (script.MachineId != kSharedScriptMachineId && !machines_.Exists(script.MachineId))
    throw base::biz::NotFound("该机器不存在");
  if (script.Id != 0) {
    // An update of a missing row would change nothing and still answer success.
    if (!scripts_.ById(script.Id, {"id"})) throw base::biz::NotFound("该脚本不存在");
    RaiseWriteFailed(scripts_.Update(script), "保存脚本失败");
  } else {
    RaiseWriteFailed(scripts_.Create(script), "保存脚本失败");
  }
}

MachineScript MachineScriptService::ToDelete(std::uint64_t scriptId, const ProjectScope& scope) {
  std::optional<MachineScript> script = scripts_.ById(scriptId);
  if (!script || Hidden(*script, scope)) throw base::biz::NotFound("该脚本不存在");
  return std::move(*script);
}

void MachineScriptService::Delete(std::uint64_t scriptId) { RaiseWriteFailed(scripts_.Delete(scriptId), "删除失败"); }

ScriptRun MachineScriptService::PrepareRun(std::uint64_t machineId, std::uint64_t scriptId, std::string_view params,
                                           const ProjectScope& scope) {
  std::optional<MachineScript> script = scripts_.ById(scriptId, {"machine_id", "name", "script"});
  if (!script || Hidden(*script, scope)) throw base::biz::NotFound("该脚本不存在");
  if (script->MachineId != kSharedScriptMachineId && script->MachineId != machineId)
    throw base::biz::ClientError("该脚本不属于该机器");
  return ScriptRun{.machineId = machineId,
                   .scriptId = scriptId,
                   .name = script->Name,
                   .command = FillScriptParams(script->Script, params),
                   .ownScript = script->MachineId == machineId};
}

std::string MachineScriptService::Run(const ScriptRun& run, const ProjectScope& scope) {
  // A machine's own script has had its machine checked with it; a shared one runs only on a
  // machine of the scope.
  auto cli = run.ownScript ? machines_.GetCli(run.machineId) : machines_.GetCli(run.machineId, scope);
  try {
    return cli->Run(run.command, runTimeout_);
  } catch (const std::exception& e) {
    throw base::biz::ClientError(fmt::format("执行命令失败：{}", e.what()));
  }
}

std::string FillScriptParams(const std::string& script, std::string_view params) {
  if (params.empty()) return script;
  std::optional<boost::json::object> data = base::utils::Json2Map(params);
  if (!data) throw base::biz::ClientError("params错误: 需为 JSON 对象");
  // Everything a template can print of the data (names included, through {{.}}).
  const std::string printed = base::utils::TemplateValueText(boost::json::value(*data));
  for (unsigned char c : printed)
    if (ShellSpecial(c))
      throw base::biz::ClientError("params错误: 参数不能含有 shell 特殊字符 ; & | $ ` < > ( ) \\ \" ' # 或控制字符");
  shell::ScriptText text;
  std::size_t followed = 0;  // how much of the output the shell text has seen
  std::string command = base::utils::TemplateParse(
      script, *data, [&](const base::utils::TemplateField& field, std::string& out) {
        // A name without a value would print "<no value>", which a shell reads as a redirection.
        if (field.value == nullptr)
          throw base::biz::ClientError(fmt::format("缺少参数: {}", field.name));
        const std::string value = base::utils::TemplateValueText(*field.value);
        // Quoting keeps a value one word, not one operand: "-x" would still be read as an option.
        if (!value.empty() && value.front() == '-') throw base::biz::ClientError("params错误: 参数不能以 - 开头");
        text.Feed(std::string_view(out).substr(followed));
        out += text.Insert(value);
        followed = out.size();
      });
  text.Feed(std::string_view(command).substr(followed));
  return command;
}

}  // namespace server::machine
