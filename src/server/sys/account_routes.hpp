#pragma once
// Route table of the account group (sys/accounts), sign-in and changing one's password included.
#include <string_view>
#include <vector>

#include "base/ctx/route.hpp"
#include "base/http/http.hpp"

namespace server::sys {
class SysModule;
}

namespace server::sys::routers {

inline constexpr std::string_view kAccountGroup = "sys/accounts";

// The table under kAccountGroup (also read by the route listing).
std::vector<base::ctx::Route> AccountRoutes(SysModule& m);

}  // namespace server::sys::routers
