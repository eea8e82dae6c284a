#pragma once
// Route table of the role group (sys/roles).
#include <string_view>
#include <vector>

#include "base/ctx/route.hpp"
#include "base/http/http.hpp"

namespace server::sys {
class SysModule;
}

namespace server::sys::routers {

inline constexpr std::string_view kRoleGroup = "sys/roles";

// The table under kRoleGroup (also read by the route listing).
std::vector<base::ctx::Route> RoleRoutes(SysModule& m);

}  // namespace server::sys::routers
