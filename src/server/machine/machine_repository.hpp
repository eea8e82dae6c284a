#pragma once
// Storage of the machine registry.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/model/error.hpp"
#include "base/model/model.hpp"
#include "server/machine/machine.hpp"
#include "server/project/project_scope.hpp"

namespace server::devops::domain::repository {

class Machine {
 public:
  virtual ~Machine() = default;
  // Rows of the scope (machines without a project are in every scope) matching the condition's
  // non-empty fields, paged; newest first when no order is given.
  virtual base::model::PageResult<entity::MachineListRow> GetMachineList(
      const entity::ProjectScope& scope, const entity::Machine& condition, const base::model::PageParam& page,
      std::vector<entity::MachineListRow>& list, const std::vector<std::string>& order = {}) = 0;
  // The first row matching the condition's non-empty fields, written into the condition;
  // base::model::ErrRecordNotFound when there is none, another Err when the query failed.
  virtual base::model::Err GetMachine(entity::Machine& condition, const std::vector<std::string>& cols = {}) = 0;
  // The row with that id (only `cols` read when given), or nothing. A failed query raises
  // BizError "查询失败" (absent and unreadable are not the same answer).
  virtual std::optional<entity::Machine> GetById(std::uint64_t id, const std::vector<std::string>& cols = {}) = 0;
  // The machine's project (0: none, which every scope covers) and whether the scope covers it, or
  // nothing when there is no machine. Raises "查询失败" when the console database fails.
  virtual std::optional<entity::Placement> PlacementOf(std::uint64_t id, const entity::ProjectScope& scope) = 0;
  // Inserts the row and writes its new id back.
  virtual base::model::Err Create(entity::Machine& machine) = 0;
  // Writes the non-empty fields of the row with machine.Id, and always its project (0 included).
  virtual base::model::Err UpdateById(const entity::Machine& machine) = 0;
  // In one transaction: the machine's row, its file entries, its own scripts (shared scripts
  // stay). Nothing is deleted when any step fails.
  virtual base::model::Err Delete(std::uint64_t id) = 0;
};

}  // namespace server::devops::domain::repository
