/*
 * Builds the project routes as two lists bound to the object from m.Api(), then pairs each list
 * with its group prefix in ProjectModule::Routes. The account's own list is kept apart because its
 * path, accounts/projects, does not start with the projects prefix.
 */
#include "server/project/project_routes.hpp"

#include "server/project/project_module.hpp"

namespace server::devops::routers {

std::vector<base::ctx::Route> OwnProjectRoutes(ProjectModule& m) {
  apis::Project& p = m.Api();
  using base::ctx::Bind;
  return {
      {"GET", "accounts/projects", Bind(p, &apis::Project::GetProjectsByLoginAccount)},
  };
}

// Paths here leave out the group name, so the empty path is the group itself. The POST and DELETE
// entries add a log text and a permission code.
std::vector<base::ctx::Route> ProjectRoutes(ProjectModule& m) {
  apis::Project& p = m.Api();
  using base::ctx::Bind;
  return {
      //  method   path                              handler                                  log                 code
      {"GET",    "",                               Bind(p, &apis::Project::GetProjects)},
      {"POST",   "",                               Bind(p, &apis::Project::SaveProject),       "保存项目信息",     "project:save"},
      {"GET",    ":projectId/envs",                Bind(p, &apis::Project::GetProjectEnvs)},
      {"POST",   ":projectId/envs",                Bind(p, &apis::Project::SaveProjectEnvs),   "新增项目环境信息", "project:env:save"},
      {"GET",    ":projectId/members",             Bind(p, &apis::Project::GetProjectMembers)},
      {"POST",   ":projectId/members",             Bind(p, &apis::Project::SaveProjectMember), "新增项目成员",     "project:member:add"},
      {"DELETE", ":projectId/members/:accountId",  Bind(p, &apis::Project::DelProjectMember),  "删除项目成员",     "project:member:del"},
  };
}

}  // namespace server::devops::routers

namespace server::devops {

// The empty prefix leaves accounts/projects as it is, while kProjectGroup goes before the second
// list, giving projects/:projectId/envs, for example.
std::vector<base::ctx::RouteTable> ProjectModule::Routes() {
  return {{"", routers::OwnProjectRoutes(*this)}, {routers::kProjectGroup, routers::ProjectRoutes(*this)}};
}

}  // namespace server::devops
