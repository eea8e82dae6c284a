#pragma once
// Handlers of projects, their environments and members: bind the input, ask the service, write
// the answer.
#include "base/ctx/permission.hpp"
#include "base/ctx/req_ctx.hpp"
#include "server/project/project_service.hpp"

namespace server::project {

class ProjectHandlers {
 public:
  // `permissions` (the registry the scope asks for project:all) must outlive the handlers.
  ProjectHandlers(ProjectService& projects, base::ctx::PermissionCodeRegistry& permissions)
      : projects_(projects), permissions_(permissions) {}

  // The projects the signed-in account is a member of, newest project first.
  void OwnProjects(base::ctx::ReqCtx& rc);
  // The others show and change only the projects of the account's scope (every one with
  // project:all): another project's environments and members are empty lists, and writes naming
  // it answer "项目不存在", the same whether it exists or not.
  void Projects(base::ctx::ReqCtx& rc);
  void SaveProject(base::ctx::ReqCtx& rc);
  void Envs(base::ctx::ReqCtx& rc);
  void AddEnv(base::ctx::ReqCtx& rc);
  void Members(base::ctx::ReqCtx& rc);
  void AddMember(base::ctx::ReqCtx& rc);
  void RemoveMember(base::ctx::ReqCtx& rc);

 private:
  ProjectService& projects_;
  base::ctx::PermissionCodeRegistry& permissions_;
};

}  // namespace server::project
