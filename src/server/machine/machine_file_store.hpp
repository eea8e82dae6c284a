#pragma once
// The file entries of machines in the console database (reads and writes as MachineStore's).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/model/error.hpp"
#include "base/model/model.hpp"
#include "base/mysql/pool.hpp"
#include "server/machine/machine_file.hpp"

namespace server::machine {

class MachineFileStore {
 public:
  explicit MachineFileStore(base::mysql::Pool& db) : db_(db) {}

  // The machine's entries, newest first.
  base::model::PageResult<MachineFile> List(std::uint64_t machineId, const base::model::PageParam& page);
  std::optional<MachineFile> ById(std::uint64_t id, const std::vector<std::string>& cols = {});
  base::model::Err Create(MachineFile& file);
  base::model::Err Update(const MachineFile& file);
  base::model::Err Delete(std::uint64_t id);

 private:
  base::mysql::Pool& db_;
};

}  // namespace server::machine
