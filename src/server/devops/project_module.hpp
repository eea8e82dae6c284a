/*
 * Wires three repositories over one pool into the project service, then that service and the
 * account service into the handlers that the project router binds.
 */
#pragma once
// The projects feature's long-lived parts, built in dependency order (members are destroyed in
// reverse).
#include <memory>

#include "base/mysql/pool.hpp"
#include "server/devops/apis/project_api.hpp"
#include "server/devops/application/project_app.hpp"
#include "server/devops/infrastructure/persistence/project_repo.hpp"
#include "server/sys/application/account_app.hpp"

namespace server::devops {

class ProjectModule {
 public:
  ProjectModule(base::mysql::Pool& db, sys::application::Account& accounts)
      : projects_(db),
        envs_(db),
        members_(db),
        app_(application::NewProjectApp(projects_, envs_, members_)),
        api_(*app_, accounts) {}

  application::Project& ProjectApp() { return *app_; }
  apis::Project& Api() { return api_; }

 private:
  // Initialization follows this declaration order: app_ takes the three repositories and api_
  // takes *app_. Moving either above what it uses would pass on an object not yet constructed.
  infrastructure::persistence::ProjectRepo projects_;
  infrastructure::persistence::ProjectEnvRepo envs_;
  infrastructure::persistence::ProjectMemberRepo members_;
  std::unique_ptr<application::Project> app_;
  apis::Project api_;
};

}  // namespace server::devops
