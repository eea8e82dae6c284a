#pragma once
// Answer shapes of the machine file routes.
#include <cstdint>
#include <string>

#include "base/model/describe.hpp"

namespace server::machine {

// One file entry of the list.
struct MachineFileVO {
  std::uint64_t Id = 0;
  std::string Name;
  std::string Path;
  int Type = 0;
  std::uint64_t MachineId = 0;
};
QUILLON_RECORD(MachineFileVO, (), (Id, Name, Path, Type, MachineId))

// One element of a directory listing: path is the listed directory (ending in "/") followed by
// the name; type "d" for a directory, "-" for anything else (links included).
struct MachineFileInfo {
  std::string Name;
  std::string Path;
  std::int64_t Size = 0;
  std::string Type;
};
QUILLON_RECORD(MachineFileInfo, (), (Name, Path, Size, Type))

}  // namespace server::machine
