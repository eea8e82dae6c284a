/*
 * Turns each script operation into one call on the shared pool: reads go through the generic
 * record helpers and raise when the database fails, while writes hand the storage error back for
 * the caller to check.
 */
#include "server/machine/machine_script_store.hpp"

#include <string_view>

#include "base/model/repository.hpp"
#include "server/machine/stored_row.hpp"

namespace server::machine {

namespace {

// Every column a user may change, empty ones included: the generic update skips empty values, so
// a cleared parameter description would silently stay.
constexpr std::string_view kUpdateScriptSql =
    "UPDATE t_machine_script SET name = ?, machine_id = ?, type = ?, description = ?, params = ?, script = ?, "
    "update_time = ?, modifier_id = ?, modifier = ? WHERE id = ?";

}  // namespace

base::model::PageResult<MachineScript> MachineScriptStore::List(std::uint64_t machineId,
                                                                const base::model::PageParam& page) {
  // The condition is a blank record with just the machine id set, so that field alone narrows the
  // page.
  MachineScript condition;
  condition.MachineId = machineId;
  std::vector<MachineScript> list;
  return base::model::GetPage(db_, page, condition, list);
}

std::optional<MachineScript> MachineScriptStore::ById(std::uint64_t id, const std::vector<std::string>& cols) {
  return StoredRow<MachineScript>(db_, id, cols);
}

// Insert writes the new row's id back into `script`, hence the non-const reference.
base::model::Err MachineScriptStore::Create(MachineScript& script) { return base::model::Insert(db_, script); }

base::model::Err MachineScriptStore::Update(const MachineScript& script) {
  // Values bind to the ten placeholders by position: a column added to the SQL needs its argument
  // at the same place, and Id stays last for the WHERE.
  return base::model::ExecSql(db_, kUpdateScriptSql, nullptr, script.Name, script.MachineId, script.Type,
                              script.Description, script.Params, script.Script, script.UpdateTime, script.ModifierId,
                              script.Modifier, script.Id);
}

base::model::Err MachineScriptStore::Delete(std::uint64_t id) {
  return base::model::DeleteById(db_, MachineScript{}, id);
}

}  // namespace server::machine
