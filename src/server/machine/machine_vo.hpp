#pragma once
// Answer shapes of the machine and machine script routes.
#include <cstdint>
#include <string>

#include "base/model/describe.hpp"
#include "server/machine/machine.hpp"

namespace server::machine {

// One machine of the list: id, name, username, ip, port, projectId and the base stamps; no
// password.
using MachineVO = MachineListRow;

struct MachineScriptVO {
  std::uint64_t Id = 0;
  std::string Name;
  std::string Script;
  int Type = 0;
  std::string Description;
  std::string Params;
  std::uint64_t MachineId = 0;
};
QUILLON_RECORD(MachineScriptVO, (), (Id, Name, Script, Type, Description, Params, MachineId))

}  // namespace server::machine
