#pragma once
// A stored shell script, of one machine or shared by every machine.
#include <cstdint>
#include <string>

#include "base/model/describe.hpp"
#include "base/model/model.hpp"

namespace server::machine {

// The machine id that marks a script shared by all machines (no machine has it).
inline constexpr std::uint64_t kSharedScriptMachineId = 9999999;

struct MachineScript : base::model::Model {
  std::string Name;
  std::uint64_t MachineId = 0;  // the owning machine, or kSharedScriptMachineId
  int Type = 0;                 // chosen by the client; stored and returned, never interpreted
  std::string Description;
  std::string Params;  // the client's JSON description of the parameters; never interpreted
  std::string Script;  // may hold placeholders {{.name}}
};
QUILLON_RECORD(MachineScript, (base::model::Model), (Name, MachineId, Type, Description, Params, Script))

}  // namespace server::machine
