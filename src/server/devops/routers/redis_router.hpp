#pragma once
// Route table of the managed Redis servers (group redis).
#include "base/http/http.hpp"

namespace server::devops {
class RedisModule;
}

namespace server::devops::routers {

void InitRedisRouter(base::http::RouterGroup& api, RedisModule& m);

}  // namespace server::devops::routers
