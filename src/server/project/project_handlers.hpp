#pragma once
// Handlers of projects, their environments and members.
#include "base/ctx/permission.hpp"
#include "base/ctx/req_ctx.hpp"
#include "server/project/project_service.hpp"
#include "server/sys/account_service.hpp"

namespace server::devops::apis {

class Project {
 public:
  // `permissions` (the registry the permission check asks; these handlers ask it for
  // project:all) must outlive the handlers.
  Project(application::Project& projectApp, sys::application::Account& accountApp,
          base::ctx::PermissionCodeRegistry& permissions)
      : ProjectApp(projectApp), AccountApp(accountApp), Permissions(permissions) {}

  // The projects the signed-in account is a member of, newest project first.
  void GetProjectsByLoginAccount(base::ctx::ReqCtx& rc);
  // The others show and change only the projects of the account's scope (every one with
  // project:all): another project's environments and members are empty lists, and writes naming
  // it answer "项目不存在", the same whether it exists or not.
  void GetProjects(base::ctx::ReqCtx& rc);
  void SaveProject(base::ctx::ReqCtx& rc);
  void GetProjectEnvs(base::ctx::ReqCtx& rc);
  void SaveProjectEnvs(base::ctx::ReqCtx& rc);
  void GetProjectMembers(base::ctx::ReqCtx& rc);
  void SaveProjectMember(base::ctx::ReqCtx& rc);
  void DelProjectMember(base::ctx::ReqCtx& rc);

  application::Project& ProjectApp;
  sys::application::Account& AccountApp;
  base::ctx::PermissionCodeRegistry& Permissions;
};

}  // namespace server::devops::apis
