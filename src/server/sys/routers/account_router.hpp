#pragma once
// Route table of the account group (sys/accounts), sign-in included.
#include "base/http/http.hpp"

namespace server::sys::routers {

void InitAccountRouter(base::http::RouterGroup& api);

}  // namespace server::sys::routers
