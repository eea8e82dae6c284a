#pragma once
// The projects feature: its store, service and handlers, built in dependency order (members are
// destroyed in reverse), and its route tables.
#include <vector>

#include "base/ctx/permission.hpp"
#include "base/ctx/route.hpp"
#include "base/mysql/pool.hpp"
#include "server/project/project_handlers.hpp"
#include "server/project/project_service.hpp"
#include "server/project/project_store.hpp"
#include "server/sys/account_service.hpp"

namespace server::project {

class ProjectModule {
 public:
  // `accounts` and `permissions` (the registry the routes ask for project:all) must outlive the
  // module.
  ProjectModule(base::mysql::Pool& db, sys::AccountService& accounts, base::ctx::PermissionCodeRegistry& permissions)
      : store_(db), service_(store_, accounts), handlers_(service_, permissions) {}

  // The signed-in account's own projects (in the /api group itself) and the projects group; the
  // router registers them under /api, the route listing reads them. The module must outlive the
  // served routes.
  std::vector<base::ctx::RouteTable> Routes();
  ProjectService& Service() { return service_; }

 private:
  ProjectStore store_;
  ProjectService service_;
  ProjectHandlers handlers_;
};

}  // namespace server::project
