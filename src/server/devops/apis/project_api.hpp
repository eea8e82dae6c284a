#pragma once
// Handlers of projects, their environments and members.
#include "base/ctx/req_ctx.hpp"
#include "server/devops/application/project_app.hpp"
#include "server/sys/application/account_app.hpp"

namespace server::devops::apis {

class Project {
 public:
  Project(application::Project& projectApp, sys::application::Account& accountApp)
      : ProjectApp(projectApp), AccountApp(accountApp) {}

  // The projects the signed-in account is a member of, newest project first.
  void GetProjectsByLoginAccount(base::ctx::ReqCtx& rc);
  void GetProjects(base::ctx::ReqCtx& rc);
  void SaveProject(base::ctx::ReqCtx& rc);
  void GetProjectEnvs(base::ctx::ReqCtx& rc);
  void SaveProjectEnvs(base::ctx::ReqCtx& rc);
  void GetProjectMembers(base::ctx::ReqCtx& rc);
  void SaveProjectMember(base::ctx::ReqCtx& rc);
  void DelProjectMember(base::ctx::ReqCtx& rc);

  application::Project& ProjectApp;
  sys::application::Account& AccountApp;
};

}  // namespace server::devops::apis
