#pragma once
// The machine script service: stored scripts of one machine or of all machines, and how a run's
// parameters fill a script.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/model/error.hpp"
#include "base/model/model.hpp"
#include "server/machine/machine_script.hpp"
#include "server/machine/machine_repository.hpp"
#include "server/machine/machine_script_repository.hpp"

namespace server::devops::application {

class MachineScript {
 public:
  virtual ~MachineScript() = default;

  virtual base::model::PageResult<domain::entity::MachineScript> GetPageList(
      const domain::entity::MachineScript& condition, const base::model::PageParam& page,
      std::vector<domain::entity::MachineScript>& list, const std::vector<std::string>& order = {}) = 0;
  virtual base::model::Err GetMachineScript(domain::entity::MachineScript& condition,
                                            const std::vector<std::string>& cols = {}) = 0;
  virtual std::optional<domain::entity::MachineScript> GetById(std::uint64_t id,
                                                               const std::vector<std::string>& cols = {}) = 0;
  // The script's machine must exist unless the script is shared ("该机器不存在"); a non-zero id
  // updates that script ("该脚本不存在" when there is none), zero inserts.
  virtual void Save(domain::entity::MachineScript& script) = 0;
  virtual void Delete(std::uint64_t id) = 0;
};

std::unique_ptr<MachineScript> NewMachineScriptApp(domain::repository::MachineScript& scripts,
                                                   domain::repository::Machine& machines);

// The command a run sends: the script text unchanged when `params` is empty, else the script's
// {{.name}} placeholders filled from the JSON object `params`. Each value goes in as literal
// text that stays one shell word (shell_words.hpp: quoted, or closing and reopening the script's
// own quotes), so a value with a space is one argument and `*`, `~` or `{}` are plain text:
// values are data, and a caller with the right to run a script has not the right to write one.
// Raises BizError:
//   "params错误: 需为 JSON 对象"  `params` is not a JSON object;
//   "params错误: 参数不能含有 …"  the data holds ; & | $ ` < > ( ) \ " ' # or a control character
//                                 other than tab (refused as before quoting existed);
//   "params错误: 参数不能以 - 开头"  an inserted value starts with "-", which the program would take
//                                 for an option, quoted or not;
//   "缺少参数: %s"                a placeholder names a parameter the object does not hold;
//   "params错误: 参数不能结束 here-document"  a value completes a line that ends a here-document.
// A script that is not a valid template raises base::utils::TemplateError.
std::string FillScriptParams(const std::string& script, std::string_view params);

}  // namespace server::devops::application
