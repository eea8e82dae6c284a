#pragma once
// Route tables of the web terminal and of the machines' files (both in the machines group).
#include <string_view>
#include <vector>

#include "base/ctx/route.hpp"
#include "base/http/http.hpp"
#include "server/machine/machine_routes.hpp"

namespace server::devops {
class MachineFileModule;
}

namespace server::devops::routers {

// The terminal's WebSocket route in kMachineGroup; its handler demands
// apis::MachineTerminal::kCode.
inline constexpr std::string_view kTerminalPath = ":machineId/terminal";

// The table under kMachineGroup beside the terminal (also read
// by the route listing).
std::vector<base::ctx::Route> MachineFileRoutes(MachineFileModule& m);

}  // namespace server::devops::routers
