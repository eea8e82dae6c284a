#pragma once
// The projects feature's long-lived parts, built in dependency order (members are destroyed in
// reverse).
#include <memory>
#include <vector>

#include "base/ctx/route.hpp"
#include "base/ctx/permission.hpp"
#include "base/mysql/pool.hpp"
#include "server/project/project_handlers.hpp"
#include "server/project/project_service.hpp"
#include "server/project/project_store.hpp"
#include "server/sys/account_service.hpp"

namespace server::devops {

class ProjectModule {
 public:
  // `permissions` (the registry the permission check asks; the routes ask it for project:all)
  // must outlive the module.
  ProjectModule(base::mysql::Pool& db, sys::application::Account& accounts,
                base::ctx::PermissionCodeRegistry& permissions)
      : projects_(db),
        envs_(db),
        members_(db),
        app_(application::NewProjectApp(projects_, envs_, members_)),
        api_(*app_, accounts, permissions) {}

  // The feature's route tables (the router registers them under /api); the module must outlive
  // the served routes.
  std::vector<base::ctx::RouteTable> Routes();
  application::Project& ProjectApp() { return *app_; }
  apis::Project& Api() { return api_; }

 private:
  infrastructure::persistence::ProjectRepo projects_;
  infrastructure::persistence::ProjectEnvRepo envs_;
  infrastructure::persistence::ProjectMemberRepo members_;
  std::unique_ptr<application::Project> app_;
  apis::Project api_;
};

}  // namespace server::devops
