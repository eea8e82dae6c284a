#pragma once
// Route table of the managed Redis servers (group redis).
#include <string_view>
#include <vector>

#include "base/ctx/route.hpp"
#include "base/http/http.hpp"

namespace server::devops {
class RedisModule;
}

namespace server::devops::routers {

inline constexpr std::string_view kRedisGroup = "redis";

// The table under kRedisGroup (also read by the route listing).
std::vector<base::ctx::Route> RedisRoutes(RedisModule& m);

}  // namespace server::devops::routers
