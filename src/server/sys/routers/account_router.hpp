#pragma once
// Route table of the account group (sys/accounts), sign-in and changing one's password included.
#include "base/http/http.hpp"

namespace server::sys {
class SysModule;
}

namespace server::sys::routers {

// The module must outlive the served routes.
void InitAccountRouter(base::http::RouterGroup& api, SysModule& m);

}  // namespace server::sys::routers
