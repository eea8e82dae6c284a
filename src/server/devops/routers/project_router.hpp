#pragma once
// Route table of projects (projects, and the user's own list at accounts/projects).
#include "base/http/http.hpp"

namespace server::devops::routers {

void InitProjectRouter(base::http::RouterGroup& api);

}  // namespace server::devops::routers
