#include "server/machine/machine_store.hpp"

#include <string_view>

#include "base/model/repository.hpp"
#include "server/machine/machine_script.hpp"
#include "server/machine/stored_row.hpp"
#include "server/project/project_scope_sql.hpp"

namespace server::machine {

namespace {

namespace scope_sql = ::server::project;

// The machine and everything registered for it go together (one transaction).
constexpr std::string_view kDeleteMachineSql = "DELETE FROM t_machine WHERE id = ?";
constexpr std::string_view kDeleteMachineFilesSql = "DELETE FROM t_machine_file WHERE machine_id = ?";
constexpr std::string_view kDeleteMachineScriptsSql = "DELETE FROM t_machine_script WHERE machine_id = ?";
// The generic update skips a zero project id: taking a machine out of its project must be written.
constexpr std::string_view kUpdateMachineProjectSql = "UPDATE t_machine SET project_id = ? WHERE id = ?";

}  // namespace

base::model::PageResult<MachineListRow> MachineStore::List(const ProjectScope& scope,
                                                           const base::model::PageParam& page) {
  std::vector<MachineListRow> list;
  return base::model::GetPage(db_, page, Machine{}, list, {},
                              scope_sql::CoveredBy(scope, "`t_machine`.`project_id`", scope_sql::NoProject::Everyone));
}

std::optional<Machine> MachineStore::ById(std::uint64_t id, const std::vector<std::string>& cols) {
  return StoredRow<Machine>(db_, id, cols);
}

std::optional<std::uint64_t> MachineStore::IdentityHolder(const Machine& machine) {
  Machine same;
  same.Ip = machine.Ip;
  same.Port = machine.Port;
  same.Username = machine.Username;
  base::model::Err err = base::model::GetBy(db_, same, {"id"});
  if (err == base::model::ErrRecordNotFound) return std::nullopt;
  // A failed lookup must not pass for "no such machine": the duplicate would be stored.
  RaiseReadFailed(err);
  return same.Id;
}

std::optional<Placement> MachineStore::PlacementOf(std::uint64_t id, const ProjectScope& scope) {
  return scope_sql::PlacementIn(db_, "t_machine", id, scope, scope_sql::NoProject::Everyone);
}

bool MachineStore::IsMember(std::uint64_t projectId, std::uint64_t accountId) {
  return scope_sql::IsMember(db_, projectId, accountId);
}

base::model::Err MachineStore::Create(Machine& machine) { return base::model::Insert(db_, machine); }

base::model::Err MachineStore::Update(const Machine& machine) {
  using base::model::TxHandle;
  return base::model::Tx(
      db_, [&](TxHandle& tx) { return base::model::UpdateById(tx, machine); },
      [&](TxHandle& tx) {
        return base::model::ExecSql(tx, kUpdateMachineProjectSql, nullptr, machine.ProjectId, machine.Id);
      });
}

base::model::Err MachineStore::Delete(std::uint64_t id) {
  using base::model::TxHandle;
  return base::model::Tx(
      db_, [&](TxHandle& tx) { return base::model::ExecSql(tx, kDeleteMachineSql, nullptr, id); },
      [&](TxHandle& tx) { return base::model::ExecSql(tx, kDeleteMachineFilesSql, nullptr, id); },
      [&](TxHandle& tx) -> base::model::Err {
        // The id that marks shared scripts is no machine's own: those scripts stay.
        if (id == kSharedScriptMachineId) return {};
        return base::model::ExecSql(tx, kDeleteMachineScriptsSql, nullptr, id);
      });
}

}  // namespace server::machine
