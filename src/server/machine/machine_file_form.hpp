#pragma once
// Request bodies of the machine file routes. Their keys are the field names, matched without
// regard to case (which is also how the operation log shows them).
#include <cstdint>
#include <string>

#include "base/model/describe.hpp"

namespace server::machine {

// The entry save route's body; Id 0 (or absent) creates an entry. The widths are the columns'.
struct MachineFileForm {
  std::uint64_t Id = 0;
  std::string Name;
  std::uint64_t MachineId = 0;
  int Type = 0;  // chosen by the browser; 0 is refused like any missing value
  std::string Path;

  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.fields = {{.field = "Id", .json = "Id"},
                       {.field = "Name", .json = "Name", .validate = "required,max=255"},
                       {.field = "MachineId", .json = "MachineId", .validate = "required"},
                       {.field = "Type", .json = "Type", .validate = "required"},
                       {.field = "Path", .json = "Path", .validate = "required,max=4096"}}};
  }
};
QUILLON_RECORD(MachineFileForm, (), (Id, Name, MachineId, Type, Path))

// The write route's body: the content replaces the file's. Id is only validated (the route's
// fileId names the entry); an empty content cannot be written.
struct MachineFileUpdateForm {
  std::string Content;
  std::uint64_t Id = 0;
  std::string Path;

  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.fields = {{.field = "Content", .json = "Content", .validate = "required"},
                       {.field = "Id", .json = "Id", .validate = "required"},
                       {.field = "Path", .json = "Path", .validate = "required"}}};
  }
};
QUILLON_RECORD(MachineFileUpdateForm, (), (Content, Id, Path))

}  // namespace server::machine
