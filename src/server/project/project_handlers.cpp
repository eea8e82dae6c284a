#include "server/project/project_handlers.hpp"

#include <vector>

#include "base/biz/assert.hpp"
#include "base/utils/sprintf.hpp"
#include "base/webx/webx.hpp"
#include "server/project/project_vo.hpp"
#include "server/project/project_scope_of.hpp"
#include "server/sys/identifier.hpp"

namespace server::devops::apis {

namespace {

using domain::entity::ProjectEnv;
using domain::entity::ProjectMember;

std::uint64_t PathId(base::ctx::ReqCtx& rc, std::string_view name) {
  auto v = base::webx::PathParamInt(*rc.WebCtx, name);
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

// Routes with a token always carry the account; a missing one is a wiring fault, not a user's.
const base::model::LoginAccount& SignedIn(const base::ctx::ReqCtx& rc) {
  base::biz::NotNil(rc.LoginAccount, "token error");
  return *rc.LoginAccount;
}

// The base fields of a bound entity are the server's: the database assigns ids on insert and the
// stamps say who saved the row and when. A body may name the row an edit writes, nothing more.
void KeepOnlyTheId(base::model::Model& m) {
  const std::uint64_t id = m.Id;
  m = base::model::Model{};
  m.Id = id;
}
void DropBaseFields(base::model::Model& m) { m = base::model::Model{}; }

constexpr std::string_view kNoProject = "项目不存在";

}  // namespace

void Project::GetProjectsByLoginAccount(base::ctx::ReqCtx& rc) {
  ProjectMember condition;
  condition.AccountId = SignedIn(rc).Id;
  std::vector<ProjectMember> members;
  ProjectApp.ListMember(condition, members);

  std::vector<std::uint64_t> ids;
  ids.reserve(members.size());
  for (const auto& m : members) ids.push_back(m.ProjectId);

  vo::AccountProjects out;
  if (!ids.empty()) {
    std::vector<domain::entity::Project> projects;
    ProjectApp.ListProjectByIds(ids, projects);
    out.reserve(projects.size());
    for (const auto& p : projects) out.push_back({p.Id, p.Name, p.Remark});
  }
  rc.ResData = out;
}

void Project::GetProjects(base::ctx::ReqCtx& rc) {
  domain::entity::Project condition;
  base::webx::BindQuery(*rc.WebCtx, condition);
  auto page = base::webx::GetPageParam(*rc.WebCtx);
  std::vector<domain::entity::Project> list;
  rc.ResData = ProjectApp.GetPageList(application::ScopeOf(Permissions, rc), condition, page, list).ToJson();
}

void Project::SaveProject(base::ctx::ReqCtx& rc) {
  domain::entity::Project project;
  base::webx::BindJsonAndValid(*rc.WebCtx, project);
  // An edit never writes the name (it is fixed at creation), so only a new project's is checked.
  if (project.Id == 0) sys::domain::CheckIdentifier<domain::entity::Project>(project.Name, "Name");
  rc.ReqParam = project;
  const auto scope = application::ScopeOf(Permissions, rc);
  if (project.Id != 0) base::biz::IsTrue(ProjectApp.Covers(scope, project.Id), kNoProject);
  const bool created = project.Id == 0;
  KeepOnlyTheId(project);
  project.SetBaseInfo(rc.LoginAccount);
  ProjectApp.SaveProject(project);
  if (created && !scope.all) {
    // Without project:all its creator would not see the project it just made: it becomes its
    // first member.
    ProjectMember creator;
    creator.ProjectId = project.Id;
    creator.AccountId = rc.LoginAccount->Id;
    creator.Username = rc.LoginAccount->Username;
    creator.SetBaseInfo(rc.LoginAccount);
    ProjectApp.SaveProjectMember(creator);
  }
}

void Project::GetProjectEnvs(base::ctx::ReqCtx& rc) {
  const std::uint64_t projectId = PathId(rc, "projectId");
  std::vector<ProjectEnv> envs;
  if (ProjectApp.Covers(application::ScopeOf(Permissions, rc), projectId))
    ProjectApp.ListEnvByProjectId(projectId, envs);
  rc.ResData = envs;
}

void Project::SaveProjectEnvs(base::ctx::ReqCtx& rc) {
  ProjectEnv env;
  base::webx::BindJsonAndValid(*rc.WebCtx, env);
  sys::domain::CheckIdentifier<ProjectEnv>(env.Name, "Name");
  rc.ReqParam = env;
  base::biz::IsTrue(ProjectApp.Covers(application::ScopeOf(Permissions, rc), env.ProjectId), kNoProject);
  DropBaseFields(env);  // environments are only ever inserted
  env.SetBaseInfo(rc.LoginAccount);
  ProjectApp.SaveProjectEnv(env);
}

void Project::GetProjectMembers(base::ctx::ReqCtx& rc) {
  const std::uint64_t projectId = PathId(rc, "projectId");
  auto page = base::webx::GetPageParam(*rc.WebCtx);
  std::vector<ProjectMember> list;
  if (projectId == 0 || !ProjectApp.Covers(application::ScopeOf(Permissions, rc), projectId)) {
    // A zero id would drop out of the condition and page through every project's members.
    rc.ResData = base::model::PageResult<ProjectMember>{}.ToJson();
    return;
  }
  ProjectMember condition;
  condition.ProjectId = projectId;
  rc.ResData = ProjectApp.GetMemberPage(condition, page, list).ToJson();
}

void Project::SaveProjectMember(base::ctx::ReqCtx& rc) {
  ProjectMember member;
  base::webx::BindJsonAndValid(*rc.WebCtx, member);
  rc.ReqParam = member;
  // Else an account could make itself a member of any project, and so see it.
  base::biz::IsTrue(ProjectApp.Covers(application::ScopeOf(Permissions, rc), member.ProjectId), kNoProject);

  // An id of 0 names no account (as a condition it would match the first account).
  base::biz::IsTrue(member.AccountId != 0, "账号不存在");
  sys::domain::entity::Account account;
  account.Id = member.AccountId;
  base::biz::IsTrue(!AccountApp.GetAccount(account, {"Id", "Username"}), "账号不存在");

  member.Username = account.Username;
  DropBaseFields(member);  // members are only ever inserted
  member.SetBaseInfo(rc.LoginAccount);
  ProjectApp.SaveProjectMember(member);
}

void Project::DelProjectMember(base::ctx::ReqCtx& rc) {
  const std::uint64_t projectId = PathId(rc, "projectId");
  const std::uint64_t accountId = PathId(rc, "accountId");
  rc.ReqParam = base::utils::Sprintf("projectId: %d, accountId: %d", projectId, accountId);
  base::biz::IsTrue(ProjectApp.Covers(application::ScopeOf(Permissions, rc), projectId), kNoProject);
  ProjectApp.DeleteMember(projectId, accountId);
}

}  // namespace server::devops::apis
