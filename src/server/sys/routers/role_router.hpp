#pragma once
// Route table of the role group (sys/roles).
#include "base/http/http.hpp"

namespace server::sys {
class SysModule;
}

namespace server::sys::routers {

void InitRoleRouter(base::http::RouterGroup& api, SysModule& m);

}  // namespace server::sys::routers
