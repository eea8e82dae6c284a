#pragma once
// Route table of the managed databases (dbs): the registry, SQL execution, metadata, saved SQL.
#include <string_view>
#include <vector>

#include "base/ctx/route.hpp"
#include "base/http/http.hpp"

namespace server::devops {
class DbModule;
}

namespace server::devops::routers {

inline constexpr std::string_view kDbGroup = "dbs";

// The table under kDbGroup (also read by the route listing).
std::vector<base::ctx::Route> DbRoutes(DbModule& m);

}  // namespace server::devops::routers
