#pragma once
// Route table of the resource group (sys/resources).
#include "base/http/http.hpp"

namespace server::sys {
class SysModule;
}

namespace server::sys::routers {

void InitResourceRouter(base::http::RouterGroup& api, SysModule& m);

}  // namespace server::sys::routers
