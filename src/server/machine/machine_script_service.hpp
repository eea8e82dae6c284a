#pragma once
// Stored scripts of one machine or of all machines, and their runs. A script of a machine hidden
// from the account's scope is one that does not exist; shared scripts belong to no machine.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/model/model.hpp"
#include "server/machine/machine_deps.hpp"
#include "server/machine/machine_script.hpp"
#include "server/machine/machine_script_store.hpp"
#include "server/machine/machine_service.hpp"
#include "server/machine/machine_vo.hpp"

namespace server::machine {

// A run checked and ready: what the operation log records of it, and the command.
struct ScriptRun {
  std::uint64_t machineId = 0;
  std::uint64_t scriptId = 0;
  std::string name;
  std::string command;
  bool ownScript = false;  // the machine's own script (its machine was checked with it)
};

class MachineScriptService {
 public:
  // `scripts` and `machines` must outlive the service; `runTimeout` bounds one run.
  MachineScriptService(MachineScriptStore& scripts, MachineService& machines, std::chrono::milliseconds runTimeout)
      : scripts_(scripts), machines_(machines), runTimeout_(runTimeout) {}

  // The machine's scripts; none for a hidden machine, as a missing one has none.
  base::model::PageResult<MachineScriptVO> List(std::uint64_t machineId, const base::model::PageParam& page,
                                                const ProjectScope& scope);
  // The script's machine must exist unless the script is shared ("该机器不存在", also for a
  // hidden one); a non-zero id updates that script ("该脚本不存在" when there is none, or when it
  // is a script of a hidden machine being taken over), zero inserts ("保存脚本失败").
  void Save(MachineScript& script, const ProjectScope& scope);
  // The script a delete names ("该脚本不存在" when there is none or it is hidden), read first so
  // the operation log says what was deleted.
  MachineScript ToDelete(std::uint64_t scriptId, const ProjectScope& scope);
  // "删除失败".
  void Delete(std::uint64_t scriptId);
  // Checks a run of the script on the machine ("该脚本不存在", "该脚本不属于该机器") and fills its
  // parameters (FillScriptParams).
  ScriptRun PrepareRun(std::uint64_t machineId, std::uint64_t scriptId, std::string_view params,
                       const ProjectScope& scope);
  // The run's output; a shared script runs only on a machine of the scope. "执行命令失败：%s".
  std::string Run(const ScriptRun& run, const ProjectScope& scope);

 private:
  bool Hidden(const MachineScript& script, const ProjectScope& scope);

  MachineScriptStore& scripts_;
  MachineService& machines_;
  const std::chrono::milliseconds runTimeout_;
};

// The command a run sends: the script text unchanged when `params` is empty, else the script's
// {{.name}} placeholders filled from the JSON object `params`. Each value goes in as literal
// text that stays one shell word (shell_words.hpp: quoted, or closing and reopening the script's
// own quotes), so a value with a space is one argument and `*`, `~` or `{}` are plain text:
// values are data, and a caller with the right to run a script has not the right to write one.
// Raises ClientError:
//   "params错误: 需为 JSON 对象"  `params` is not a JSON object;
//   "params错误: 参数不能含有 …"  the data holds ; & | $ ` < > ( ) \ " ' # or a control character
//                                 other than tab (refused as before quoting existed);
//   "params错误: 参数不能以 - 开头"  an inserted value starts with "-", which the program would take
//                                 for an option, quoted or not;
//   "缺少参数: %s"                a placeholder names a parameter the object does not hold;
//   "params错误: 参数不能结束 here-document"  a value completes a line that ends a here-document.
// A script that is not a valid template raises base::utils::TemplateError.
std::string FillScriptParams(const std::string& script, std::string_view params);

}  // namespace server::machine
