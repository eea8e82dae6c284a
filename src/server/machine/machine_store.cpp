#include "server/machine/machine_store.hpp"

#include <string_view>

#include "base/biz/assert.hpp"
#include "base/model/repository.hpp"
#include "server/machine/machine_script.hpp"
#include "server/project/project_scope_sql.hpp"

namespace server::devops::infrastructure::persistence {

namespace {

using MachineRow = domain::entity::Machine;
using ScriptRow = domain::entity::MachineScript;

// The machine and everything registered for it go together (one transaction).
constexpr std::string_view kDeleteMachineSql = "DELETE FROM t_machine WHERE id = ?";
constexpr std::string_view kDeleteMachineFilesSql = "DELETE FROM t_machine_file WHERE machine_id = ?";
constexpr std::string_view kDeleteMachineScriptsSql = "DELETE FROM t_machine_script WHERE machine_id = ?";
// The generic update skips a zero project id: taking a machine out of its project must be written.
constexpr std::string_view kUpdateMachineProjectSql = "UPDATE t_machine SET project_id = ? WHERE id = ?";

// Every column a user may change, empty ones included: the generic update skips empty values, so
// a cleared parameter description would silently stay.
constexpr std::string_view kUpdateScriptSql =
    "UPDATE t_machine_script SET name = ?, machine_id = ?, type = ?, description = ?, params = ?, script = ?, "
    "update_time = ?, modifier_id = ?, modifier = ? WHERE id = ?";

template <class Row>
std::optional<Row> RowById(base::mysql::Pool& db, std::uint64_t id, const std::vector<std::string>& cols) {
  Row row;
  base::model::Err err = base::model::GetById(db, row, id, cols);
  if (err == base::model::ErrRecordNotFound) return std::nullopt;
  base::biz::ErrIsNil(err, "查询失败");
  return row;
}

}  // namespace

base::model::PageResult<domain::entity::MachineListRow> MachineRepo::GetMachineList(
    const domain::entity::ProjectScope& scope, const MachineRow& condition, const base::model::PageParam& page,
    std::vector<domain::entity::MachineListRow>& list, const std::vector<std::string>& order) {
  return base::model::GetPage(db_, page, condition, list, order,
                              CoveredBy(scope, "`t_machine`.`project_id`", NoProject::Everyone));
}

base::model::Err MachineRepo::GetMachine(MachineRow& condition, const std::vector<std::string>& cols) {
  return base::model::GetBy(db_, condition, cols);
}

std::optional<MachineRow> MachineRepo::GetById(std::uint64_t id, const std::vector<std::string>& cols) {
  return RowById<MachineRow>(db_, id, cols);
}

std::optional<domain::entity::Placement> MachineRepo::PlacementOf(std::uint64_t id,
                                                                  const domain::entity::ProjectScope& scope) {
  return PlacementIn(db_, "t_machine", id, scope, NoProject::Everyone);
}

base::model::Err MachineRepo::Create(MachineRow& machine) { return base::model::Insert(db_, machine); }

base::model::Err MachineRepo::UpdateById(const MachineRow& machine) {
  using base::model::TxHandle;
  return base::model::Tx(
      db_, [&](TxHandle& tx) { return base::model::UpdateById(tx, machine); },
      [&](TxHandle& tx) {
        return base::model::ExecSql(tx, kUpdateMachineProjectSql, nullptr, machine.ProjectId, machine.Id);
      });
}

base::model::Err MachineRepo::Delete(std::uint64_t id) {
  using base::model::TxHandle;
  return base::model::Tx(
      db_, [&](TxHandle& tx) { return base::model::ExecSql(tx, kDeleteMachineSql, nullptr, id); },
      [&](TxHandle& tx) { return base::model::ExecSql(tx, kDeleteMachineFilesSql, nullptr, id); },
      [&](TxHandle& tx) -> base::model::Err {
        // The id that marks shared scripts is no machine's own: those scripts stay.
        if (id == domain::entity::kSharedScriptMachineId) return {};
        return base::model::ExecSql(tx, kDeleteMachineScriptsSql, nullptr, id);
      });
}

base::model::PageResult<ScriptRow> MachineScriptRepo::GetPageList(const ScriptRow& condition,
                                                                   const base::model::PageParam& page,
                                                                   std::vector<ScriptRow>& list,
                                                                   const std::vector<std::string>& order) {
  return base::model::GetPage(db_, page, condition, list, order);
}

base::model::Err MachineScriptRepo::GetMachineScript(ScriptRow& condition, const std::vector<std::string>& cols) {
  return base::model::GetBy(db_, condition, cols);
}

std::optional<ScriptRow> MachineScriptRepo::GetById(std::uint64_t id, const std::vector<std::string>& cols) {
  return RowById<ScriptRow>(db_, id, cols);
}

void MachineScriptRepo::Create(ScriptRow& script) {
  base::biz::ErrIsNil(base::model::Insert(db_, script), "保存脚本失败");
}

void MachineScriptRepo::UpdateById(const ScriptRow& script) {
  base::model::Err err = base::model::ExecSql(db_, kUpdateScriptSql, nullptr, script.Name, script.MachineId,
                                              script.Type, script.Description, script.Params, script.Script,
                                              script.UpdateTime, script.ModifierId, script.Modifier, script.Id);
  base::biz::ErrIsNil(err, "保存脚本失败");
}

void MachineScriptRepo::Delete(std::uint64_t id) {
  base::biz::ErrIsNil(base::model::DeleteById(db_, ScriptRow{}, id), "删除失败");
}

}  // namespace server::devops::infrastructure::persistence
