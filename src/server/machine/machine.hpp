#pragma once
// A remote Linux host reached over SSH with a user name and password. Two rows describe the same
// machine when their Ip, Port and Username are equal.
#include <cstdint>
#include <string>

#include "base/model/describe.hpp"
#include "base/model/model.hpp"

namespace server::machine {

struct Machine : base::model::Model {
  std::string Name;      // display name; not part of the identity
  std::string Ip;        // host name or IPv4 address
  std::string Username;  // SSH login user
  std::string Password;  // protected at rest; never in JSON
  int Port = 0;          // SSH port
  // 0: no project (every account with the machine codes uses it); else only that project's
  // members and holders of "project:all" see and use it.
  std::uint64_t ProjectId = 0;

  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.fields = {{.field = "Password", .json = "-", .secret = true}}};
  }
};
QUILLON_RECORD(Machine, (base::model::Model), (Name, Ip, Username, Password, Port, ProjectId))

}  // namespace server::machine

namespace server::machine {

// One machine of the registry list: the row without its password.
struct MachineListRow : base::model::Model {
  std::string Name;
  std::string Username;
  std::string Ip;
  int Port = 0;
  std::uint64_t ProjectId = 0;

  static constexpr base::model::RecordTraits QuillonTraits() { return {.table = "t_machine"}; }
};
QUILLON_RECORD(MachineListRow, (base::model::Model), (Name, Username, Ip, Port, ProjectId))

}  // namespace server::machine
