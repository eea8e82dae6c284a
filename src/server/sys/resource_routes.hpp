#pragma once
// Route table of the resource group (sys/resources).
#include <string_view>
#include <vector>

#include "base/ctx/route.hpp"
#include "base/http/http.hpp"

namespace server::sys {
class SysModule;
}

namespace server::sys::routers {

inline constexpr std::string_view kResourceGroup = "sys/resources";

// The table under kResourceGroup (also read by the route listing).
std::vector<base::ctx::Route> ResourceRoutes(SysModule& m);

}  // namespace server::sys::routers
