#pragma once
// Route tables of machines (registry, status) and machine scripts, both in the machines group.
#include <string_view>
#include <vector>

#include "base/ctx/route.hpp"
#include "base/http/http.hpp"

namespace server::devops {
class MachineModule;
}

namespace server::devops::routers {

inline constexpr std::string_view kMachineGroup = "machines";

// The tables under kMachineGroup (also
// read by the route listing).
std::vector<base::ctx::Route> MachineRoutes(MachineModule& m);
std::vector<base::ctx::Route> MachineScriptRoutes(MachineModule& m);

}  // namespace server::devops::routers
