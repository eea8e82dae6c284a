#pragma once
// Route table of the resource group (sys/resources).
#include "base/http/http.hpp"

namespace server::sys::routers {

void InitResourceRouter(base::http::RouterGroup& api);

}  // namespace server::sys::routers
