#pragma once
// Route table of the managed databases (dbs): the registry, SQL execution, metadata, saved SQL.
#include "base/http/http.hpp"

namespace server::devops {
class DbModule;
}

namespace server::devops::routers {

void InitDbRouter(base::http::RouterGroup& api, DbModule& m);

}  // namespace server::devops::routers
