#include "server/project/project_service.hpp"

#include <algorithm>

#include "base/biz/errors.hpp"
#include "server/common/store_failure.hpp"
#include "server/sys/account.hpp"

namespace server::project {

namespace {

// The base fields of a bound record are the server's: the database assigns ids on insert and the
// stamps say who saved the row and when. A body may name the row an edit writes, nothing more.
void KeepOnlyTheId(base::model::Model& m) {
  const std::uint64_t id = m.Id;
  m = base::model::Model{};
  m.Id = id;
}
void DropBaseFields(base::model::Model& m) { m = base::model::Model{}; }

}  // namespace

AccountProjects ProjectService::OwnProjects(std::uint64_t accountId) {
  ProjectMember condition;
  condition.AccountId = accountId;
  std::vector<ProjectMember> members;
  store_.ListMembers(condition, members);

  std::vector<std::uint64_t> ids;
  ids.reserve(members.size());
  for (const auto& m : members) ids.push_back(m.ProjectId);

  AccountProjects out;
  if (ids.empty()) return out;
  std::vector<Project> projects;
  store_.ProjectsByIds(ids, projects);
  out.reserve(projects.size());
  for (const auto& p : projects) out.push_back({p.Id, p.Name, p.Remark});
  return out;
}

base::model::PageResult<Project> ProjectService::Page(const ProjectScope& scope, const Project& condition,
                                                      const base::model::PageParam& page, std::vector<Project>& list) {
  return store_.PageProjects(scope, condition, page, list);
}

bool ProjectService::Covers(const ProjectScope& scope, std::uint64_t projectId) {
  if (scope.all) return true;
  return projectId != 0 && store_.IsMember(projectId, scope.accountId);
}

void ProjectService::CheckCovers(const ProjectScope& scope, std::uint64_t projectId) {
  if (!Covers(scope, projectId)) throw base::biz::NotFound(std::string(kNoProject));
}

void ProjectService::Save(const ProjectScope& scope, Project& project, const base::model::LoginAccount& by) {
  const bool created = project.Id == 0;
  if (!created) CheckCovers(scope, project.Id);
  KeepOnlyTheId(project);
  project.SetBaseInfo(by);
  if (!created) {
    project.Name.clear();  // the name is fixed after creation
    common::AnswerFailureAs("更新项目信息", [&] { store_.UpdateProject(project); });
    return;
  }
  // The name is unique: a second project of a name, or the loser of two simultaneous saves of
  // it, gets the clear answer.
  if (!common::AnswerFailureAs("保存项目失败", [&] { return store_.InsertProject(project); }))
    throw base::biz::ClientError("该项目已存在");
  if (scope.all) return;
  ProjectMember creator;
  creator.ProjectId = project.Id;
  creator.AccountId = by.Id;
  creator.Username = by.Username;
  creator.SetBaseInfo(by);
  InsertMember(creator);
}

std::vector<ProjectEnv> ProjectService::Envs(const ProjectScope& scope, std::uint64_t projectId) {
  std::vector<ProjectEnv> envs;
  // A zero id would drop out of the condition and list every project's environments.
  if (projectId != 0 && Covers(scope, projectId)) store_.EnvsOf(projectId, envs);
  return envs;
}

void ProjectService::AddEnv(const ProjectScope& scope, ProjectEnv& env, const base::model::LoginAccount& by) {
  CheckCovers(scope, env.ProjectId);
  // Always an insert, so the database assigns the id: a caller's id could take the table's
  // largest value and leave no next id for any later insert.
  DropBaseFields(env);
  env.SetBaseInfo(by);
  common::AnswerFailureWithCause("保存环境失败：", [&] { store_.InsertEnv(env); });
}

base::model::PageResult<ProjectMember> ProjectService::Members(const ProjectScope& scope, std::uint64_t projectId,
                                                               const base::model::PageParam& page,
                                                               std::vector<ProjectMember>& list) {
  // A zero id would drop out of the condition and page through every project's members.
  if (projectId == 0 || !Covers(scope, projectId)) return {};
  ProjectMember condition;
  condition.ProjectId = projectId;
  return store_.PageMembers(condition, page, list);
}

void ProjectService::AddMember(const ProjectScope& scope, ProjectMember& member, const base::model::LoginAccount& by) {
  CheckCovers(scope, member.ProjectId);
  // An id of 0 names no account (as a condition it would match the first account).
  if (member.AccountId == 0) throw base::biz::NotFound("账号不存在");
  sys::Account account;
  account.Id = member.AccountId;
  // A failed lookup has always answered like a missing account.
  if (!common::AnswerFailureAs("账号不存在", [&] { return accounts_.Find(account, {"Id", "Username"}); }))
    throw base::biz::NotFound("账号不存在");
  member.Username = account.Username;
  DropBaseFields(member);  // members are only ever inserted
  member.SetBaseInfo(by);
  InsertMember(member);
}

void ProjectService::InsertMember(ProjectMember& member) {
  ProjectMember condition;
  condition.ProjectId = member.ProjectId;
  condition.AccountId = member.AccountId;
  std::vector<ProjectMember> existing;
  store_.ListMembers(condition, existing);
  // A zero project id drops out of the condition; compare both ids on what came back.
  const bool exists = std::any_of(existing.begin(), existing.end(), [&](const ProjectMember& m) {
    return m.ProjectId == member.ProjectId && m.AccountId == member.AccountId;
  });
  if (exists) throw base::biz::ClientError("该成员已存在");
  member.Id = 0;  // an insert: the database assigns the id (see AddEnv)
  // The loser of two simultaneous adds of one member gets the answer of the check above.
  if (!common::AnswerFailureWithCause("保存项目成员失败：", [&] { return store_.InsertMember(member); }))
    throw base::biz::ClientError("该成员已存在");
}

void ProjectService::RemoveMember(const ProjectScope& scope, std::uint64_t projectId, std::uint64_t accountId) {
  CheckCovers(scope, projectId);
  // A failed delete must not answer success: the member would silently stay.
  common::AnswerFailureAs("删除项目成员失败", [&] { store_.DeleteMember(projectId, accountId); });
}

}  // namespace server::project
