#pragma once
// Request bodies of the machine and machine script routes.
#include <cstdint>
#include <string>

#include "base/model/describe.hpp"

namespace server::machine {

// The save route's body. Id 0 (or absent) creates a machine. The password is required on every
// save, edits included (it is never sent to the browser, so an edit names it again), unless the
// edit says keepPassword. The widths
// are those of the table's columns.
struct MachineForm {
  std::uint64_t Id = 0;
  std::string Name;
  std::string Ip;
  std::string Username;
  std::string Password;  // never logged: the save records no request parameter
  int Port = 0;
  std::uint64_t ProjectId = 0;  // optional; 0 or absent: no project
  bool KeepPassword = false;    // an edit without the password keeps the stored one

  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.fields = {{.field = "Name", .validate = "required,max=255"},
                       {.field = "Ip", .validate = "required,max=255"},
                       {.field = "Username", .validate = "required,max=255"},
                       {.field = "Password", .validate = "required,max=1024", .secret = true},
                       {.field = "Port", .validate = "required,min=1,max=65535"}}};
  }
};
QUILLON_RECORD(MachineForm, (), (Id, Name, Ip, Username, Password, Port, ProjectId, KeepPassword))

// The script save route's body; keys are the field names (matched without regard to case),
// which is also how the operation log shows them.
struct MachineScriptForm {
  std::uint64_t Id = 0;
  std::string Name;
  std::uint64_t MachineId = 0;  // 9999999: shared by every machine
  int Type = 0;
  std::string Description;
  std::string Script;
  std::string Params;

  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.fields = {{.field = "Id", .json = "Id"},
                       {.field = "Name", .json = "Name", .validate = "required,max=255"},
                       {.field = "MachineId", .json = "MachineId", .validate = "required"},
                       {.field = "Type", .json = "Type", .validate = "required"},
                       {.field = "Description", .json = "Description", .validate = "required,max=1024"},
                       {.field = "Script", .json = "Script", .validate = "required"},
                       {.field = "Params", .json = "Params"}}};
  }
};
QUILLON_RECORD(MachineScriptForm, (), (Id, Name, MachineId, Type, Description, Script, Params))

}  // namespace server::machine
