/*
 * Turns project requests into service calls: input is bound from the query, body or path, the
 * account's scope is worked out, and the service does the rest. Writes set rc.ReqParam before the
 * scope and the service run, so it is already there when either throws. Projects outside the scope
 * are refused in the service, not here.
 */
#include "server/project/project_handlers.hpp"

#include <vector>

#include <fmt/format.h>

#include "base/biz/errors.hpp"
#include "base/webx/webx.hpp"
#include "server/project/project_scope_of.hpp"
#include "server/sys/identifier.hpp"

namespace server::project {

namespace {

// Zero and negative numbers become 0, which names no project: Envs and Members answer it with an
// empty result. Without the check, -5 would wrap to 18446744073709551611.
std::uint64_t PathId(base::ctx::ReqCtx& rc, std::string_view name) {
  auto v = base::webx::PathParamInt(*rc.WebCtx, name);
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

// Routes with a token always carry the account; a missing one is a wiring fault, not a user's.
const base::model::LoginAccount& SignedIn(const base::ctx::ReqCtx& rc) {
  if (!rc.LoginAccount) throw base::biz::ClientError("token error");
  return *rc.LoginAccount;
}

}  // namespace

// No scope is taken here, so a holder of project:all still gets just the projects it is a member
// of.
void ProjectHandlers::OwnProjects(base::ctx::ReqCtx& rc) { rc.ResData = projects_.OwnProjects(SignedIn(rc).Id); }

void ProjectHandlers::Projects(base::ctx::ReqCtx& rc) {
  Project condition;
  base::webx::BindQuery(*rc.WebCtx, condition);
  auto page = base::webx::GetPageParam(*rc.WebCtx);
  std::vector<Project> list;
  rc.ResData = projects_.Page(ScopeOf(permissions_, rc), condition, page, list).ToJson();
}

void ProjectHandlers::SaveProject(base::ctx::ReqCtx& rc) {
  Project project;
  base::webx::BindJsonAndValid(*rc.WebCtx, project);
  // An edit never writes the name (it is fixed at creation), so only a new project's is checked.
  if (project.Id == 0) sys::CheckIdentifier<Project>(project.Name, "Name");
  rc.ReqParam = project;
  const ProjectScope scope = ScopeOf(permissions_, rc);
  // The dereference must stay after ScopeOf, which throws when the request has no account. AddEnv
  // and AddMember rely on the same order.
  projects_.Save(scope, project, *rc.LoginAccount);
}

void ProjectHandlers::Envs(base::ctx::ReqCtx& rc) {
  rc.ResData = projects_.Envs(ScopeOf(permissions_, rc), PathId(rc, "projectId"));
}

void ProjectHandlers::AddEnv(base::ctx::ReqCtx& rc) {
  ProjectEnv env;
  base::webx::BindJsonAndValid(*rc.WebCtx, env);
  sys::CheckIdentifier<ProjectEnv>(env.Name, "Name");
  rc.ReqParam = env;
  const ProjectScope scope = ScopeOf(permissions_, rc);
  // The project is the ProjectId bound from the body, and the service checks that same value
  // against the scope.
  projects_.AddEnv(scope, env, *rc.LoginAccount);
}

void ProjectHandlers::Members(base::ctx::ReqCtx& rc) {
  const std::uint64_t projectId = PathId(rc, "projectId");
  auto page = base::webx::GetPageParam(*rc.WebCtx);
  std::vector<ProjectMember> list;
  rc.ResData = projects_.Members(ScopeOf(permissions_, rc), projectId, page, list).ToJson();
}

void ProjectHandlers::AddMember(base::ctx::ReqCtx& rc) {
  ProjectMember member;
  base::webx::BindJsonAndValid(*rc.WebCtx, member);
  rc.ReqParam = member;
  const ProjectScope scope = ScopeOf(permissions_, rc);
  projects_.AddMember(scope, member, *rc.LoginAccount);
}

void ProjectHandlers::RemoveMember(base::ctx::ReqCtx& rc) {
  const std::uint64_t projectId = PathId(rc, "projectId");
  const std::uint64_t accountId = PathId(rc, "accountId");
  // No body is bound here, so the two ids are recorded as text, such as "projectId: 3, accountId:
  // 7".
  rc.ReqParam = fmt::format("projectId: {}, accountId: {}", projectId, accountId);
  const ProjectScope scope = ScopeOf(permissions_, rc);
  projects_.RemoveMember(scope, projectId, accountId);
}

}  // namespace server::project
