#pragma once
// The machine registry in the console database. Reads answer values (nothing for a missing row)
// and raise like the list readers of base/model when the database fails; writes answer the
// storage error. No user text here: the services say what failed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/model/error.hpp"
#include "base/model/model.hpp"
#include "base/mysql/pool.hpp"
#include "server/machine/machine.hpp"
#include "server/machine/machine_deps.hpp"

namespace server::machine {

class MachineStore {
 public:
  explicit MachineStore(base::mysql::Pool& db) : db_(db) {}

  // The machines of the scope (those without a project are in every scope), newest first.
  base::model::PageResult<MachineListRow> List(const ProjectScope& scope, const base::model::PageParam& page);
  // The row (only `cols` read when given), or nothing.
  std::optional<Machine> ById(std::uint64_t id, const std::vector<std::string>& cols = {});
  // The id of the row with the machine's ip, port and user name, if any.
  std::optional<std::uint64_t> IdentityHolder(const Machine& machine);
  // The machine's project and whether the scope covers it; nothing when there is no machine.
  std::optional<Placement> PlacementOf(std::uint64_t id, const ProjectScope& scope);
  // Whether the account is a member of the project.
  bool IsMember(std::uint64_t projectId, std::uint64_t accountId);

  // Inserts the row and writes its new id back.
  base::model::Err Create(Machine& machine);
  // Writes the non-empty fields of the row with machine.Id, and always its project (0 included).
  base::model::Err Update(const Machine& machine);
  // In one transaction: the machine's row, its file entries, its own scripts (shared scripts
  // stay). Nothing is deleted when any step fails.
  base::model::Err Delete(std::uint64_t id);

 private:
  base::mysql::Pool& db_;
};

}  // namespace server::machine
