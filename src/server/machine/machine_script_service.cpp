#include "server/machine/machine_script_service.hpp"

#include "base/biz/assert.hpp"
#include "base/utils/sprintf.hpp"
#include "base/utils/json_map.hpp"
#include "base/utils/template.hpp"
#include "server/machine/shell_words.hpp"

namespace server::devops::application {

namespace {

using Row = domain::entity::MachineScript;

class machineScriptAppImpl final : public MachineScript {
 public:
  machineScriptAppImpl(domain::repository::MachineScript& scripts, domain::repository::Machine& machines)
      : machineScriptDao_(scripts), machineDao_(machines) {}

  base::model::PageResult<Row> GetPageList(const Row& condition, const base::model::PageParam& page,
                                           std::vector<Row>& list, const std::vector<std::string>& order) override {
    return machineScriptDao_.GetPageList(condition, page, list, order);
  }

  base::model::Err GetMachineScript(Row& condition, const std::vector<std::string>& cols) override {
    return machineScriptDao_.GetMachineScript(condition, cols);
  }

  std::optional<Row> GetById(std::uint64_t id, const std::vector<std::string>& cols) override {
    return machineScriptDao_.GetById(id, cols);
  }

  void Save(Row& script) override {
    if (script.MachineId != domain::entity::kSharedScriptMachineId)
      base::biz::IsTrue(machineDao_.GetById(script.MachineId, {"name"}).has_value(), "该机器不存在");
    if (script.Id != 0) {
      // An update of a missing row would change nothing and still answer success.
      base::biz::IsTrue(machineScriptDao_.GetById(script.Id, {"id"}).has_value(), "该脚本不存在");
      machineScriptDao_.UpdateById(script);
    } else {
      machineScriptDao_.Create(script);
    }
  }

  void Delete(std::uint64_t id) override { machineScriptDao_.Delete(id); }

 private:
  domain::repository::MachineScript& machineScriptDao_;
  domain::repository::Machine& machineDao_;
};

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

std::unique_ptr<MachineScript> NewMachineScriptApp(domain::repository::MachineScript& scripts,
                                                   domain::repository::Machine& machines) {
  return std::make_unique<machineScriptAppImpl>(scripts, machines);
}

std::string FillScriptParams(const std::string& script, std::string_view params) {
  if (params.empty()) return script;
  std::optional<boost::json::object> data = base::utils::Json2Map(params);
  base::biz::IsTrue(data.has_value(), "params错误: 需为 JSON 对象");
  // Everything a template can print of the data (names included, through {{.}}).
  const std::string printed = base::utils::TemplateValueText(boost::json::value(*data));
  for (unsigned char c : printed)
    base::biz::IsTrue(!ShellSpecial(c), "params错误: 参数不能含有 shell 特殊字符 ; & | $ ` < > ( ) \\ \" ' # 或控制字符");
  shell::ScriptText text;
  std::size_t followed = 0;  // how much of the output the shell text has seen
  std::string command = base::utils::TemplateParse(
      script, *data, [&](const base::utils::TemplateField& field, std::string& out) {
        // A name without a value would print "<no value>", which a shell reads as a redirection.
        if (field.value == nullptr)
          throw base::biz::NewBizErr(base::utils::Sprintf("缺少参数: %s", field.name));
        const std::string value = base::utils::TemplateValueText(*field.value);
        // Quoting keeps a value one word, not one operand: "-x" would still be read as an option.
        base::biz::IsTrue(value.empty() || value.front() != '-', "params错误: 参数不能以 - 开头");
        text.Feed(std::string_view(out).substr(followed));
        out += text.Insert(value);
        followed = out.size();
      });
  text.Feed(std::string_view(command).substr(followed));
  return command;
}

}  // namespace server::devops::application
