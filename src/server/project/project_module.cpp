/*
 * Declares the project endpoints as two route tables, one with an empty prefix and one under
 * "projects", all bound to the module's single handlers object. Routes that write also carry a log
 * text and a permission code; the GET routes have neither.
 */
#include "server/project/project_module.hpp"

namespace server::project {

std::vector<base::ctx::RouteTable> ProjectModule::Routes() {
  ProjectHandlers& h = handlers_;
  using base::ctx::Bind;
  // Paths are relative to their table's prefix: ":projectId/envs" serves projects/5/envs, where
  // PathId reads 5. The parameter names must match the strings the handlers pass to PathId.
  return {
      {"", {
          {"GET", "accounts/projects", Bind(h, &ProjectHandlers::OwnProjects)},
      }},
      {"projects", {
          //  method   path                              handler                                  log                 code
          {"GET",    "",                               Bind(h, &ProjectHandlers::Projects)},
          {"POST",   "",                               Bind(h, &ProjectHandlers::SaveProject),  "保存项目信息",     "project:save"},
          {"GET",    ":projectId/envs",                Bind(h, &ProjectHandlers::Envs)},
          {"POST",   ":projectId/envs",                Bind(h, &ProjectHandlers::AddEnv),       "新增项目环境信息", "project:env:save"},
          {"GET",    ":projectId/members",             Bind(h, &ProjectHandlers::Members)},
          {"POST",   ":projectId/members",             Bind(h, &ProjectHandlers::AddMember),    "新增项目成员",     "project:member:add"},
          {"DELETE", ":projectId/members/:accountId",  Bind(h, &ProjectHandlers::RemoveMember), "删除项目成员",     "project:member:del"},
      }},
  };
}

}  // namespace server::project
