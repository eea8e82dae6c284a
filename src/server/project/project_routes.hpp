#pragma once
// Route table of projects (projects, and the user's own list at accounts/projects).
#include <string_view>
#include <vector>

#include "base/ctx/route.hpp"
#include "base/http/http.hpp"

namespace server::devops {
class ProjectModule;
}

namespace server::devops::routers {

inline constexpr std::string_view kProjectGroup = "projects";

// The tables of projects: the signed-in account's own projects (in the /api
// group itself) and the projects group (also read by the route listing).
std::vector<base::ctx::Route> OwnProjectRoutes(ProjectModule& m);
std::vector<base::ctx::Route> ProjectRoutes(ProjectModule& m);

}  // namespace server::devops::routers
