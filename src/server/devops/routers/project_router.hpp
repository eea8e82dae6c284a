#pragma once
// Route table of projects (projects, and the user's own list at accounts/projects).
#include "base/http/http.hpp"

namespace server::devops {
class ProjectModule;
}

namespace server::devops::routers {

void InitProjectRouter(base::http::RouterGroup& api, ProjectModule& m);

}  // namespace server::devops::routers
