#pragma once
// A registered path on a machine: every file operation through the entry stays inside Path.
#include <cstdint>
#include <string>

#include "base/model/describe.hpp"
#include "base/model/model.hpp"

namespace server::machine {

struct MachineFile : base::model::Model {
  std::string Name;
  std::uint64_t MachineId = 0;
  int Type = 0;      // chosen by the client; stored and returned, never interpreted
  std::string Path;  // absolute path on the machine
};
QUILLON_RECORD(MachineFile, (base::model::Model), (Name, MachineId, Type, Path))

}  // namespace server::machine
