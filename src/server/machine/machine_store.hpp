#pragma once
// Storage of machines and machine scripts in the console database.
#include "base/mysql/pool.hpp"
#include "server/machine/machine_repository.hpp"
#include "server/machine/machine_script_repository.hpp"

namespace server::devops::infrastructure::persistence {

class MachineRepo final : public domain::repository::Machine {
 public:
  explicit MachineRepo(base::mysql::Pool& db) : db_(db) {}
  base::model::PageResult<domain::entity::MachineListRow> GetMachineList(
      const domain::entity::ProjectScope& scope, const domain::entity::Machine& condition,
      const base::model::PageParam& page, std::vector<domain::entity::MachineListRow>& list,
      const std::vector<std::string>& order) override;
  base::model::Err GetMachine(domain::entity::Machine& condition, const std::vector<std::string>& cols) override;
  std::optional<domain::entity::Machine> GetById(std::uint64_t id, const std::vector<std::string>& cols) override;
  std::optional<domain::entity::Placement> PlacementOf(std::uint64_t id,
                                                       const domain::entity::ProjectScope& scope) override;
  base::model::Err Create(domain::entity::Machine& machine) override;
  base::model::Err UpdateById(const domain::entity::Machine& machine) override;
  base::model::Err Delete(std::uint64_t id) override;

 private:
  base::mysql::Pool& db_;
};

class MachineScriptRepo final : public domain::repository::MachineScript {
 public:
  explicit MachineScriptRepo(base::mysql::Pool& db) : db_(db) {}
  base::model::PageResult<domain::entity::MachineScript> GetPageList(const domain::entity::MachineScript& condition,
                                                                     const base::model::PageParam& page,
                                                                     std::vector<domain::entity::MachineScript>& list,
                                                                     const std::vector<std::string>& order) override;
  base::model::Err GetMachineScript(domain::entity::MachineScript& condition,
                                    const std::vector<std::string>& cols) override;
  std::optional<domain::entity::MachineScript> GetById(std::uint64_t id, const std::vector<std::string>& cols) override;
  void Create(domain::entity::MachineScript& script) override;
  void UpdateById(const domain::entity::MachineScript& script) override;
  void Delete(std::uint64_t id) override;

 private:
  base::mysql::Pool& db_;
};

}  // namespace server::devops::infrastructure::persistence
