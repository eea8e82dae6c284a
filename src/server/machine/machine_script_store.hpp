#pragma once
// The stored scripts of machines in the console database (reads and writes as MachineStore's).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/model/error.hpp"
#include "base/model/model.hpp"
#include "base/mysql/pool.hpp"
#include "server/machine/machine_script.hpp"

namespace server::machine {

class MachineScriptStore {
 public:
  explicit MachineScriptStore(base::mysql::Pool& db) : db_(db) {}

  // The scripts stored under the machine id (kSharedScriptMachineId: the shared ones), newest first.
  base::model::PageResult<MachineScript> List(std::uint64_t machineId, const base::model::PageParam& page);
  std::optional<MachineScript> ById(std::uint64_t id, const std::vector<std::string>& cols = {});
  base::model::Err Create(MachineScript& script);
  // Writes every field of the script but its creation stamps, empty ones included (a cleared
  // parameter description stays cleared).
  base::model::Err Update(const MachineScript& script);
  base::model::Err Delete(std::uint64_t id);

 private:
  base::mysql::Pool& db_;
};

}  // namespace server::machine
