#pragma once
// Route tables of machines (registry, status) and machine scripts, both in the machines group.
#include "base/http/http.hpp"

namespace server::devops {
class MachineModule;
}

namespace server::devops::routers {

void InitMachineRouter(base::http::RouterGroup& api, MachineModule& m);
void InitMachineScriptRouter(base::http::RouterGroup& api, MachineModule& m);

}  // namespace server::devops::routers
