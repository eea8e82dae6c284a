#pragma once
// Route tables of the web terminal and of the machines' files (both in the machines group).
#include "base/http/http.hpp"

namespace server::devops {
class MachineFileModule;
}

namespace server::devops::routers {

void InitMachineFileRouter(base::http::RouterGroup& api, MachineFileModule& m);

}  // namespace server::devops::routers
