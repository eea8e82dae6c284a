#include "server/project/project_store.hpp"

#include <string_view>

#include "base/model/repository.hpp"
#include "server/common/store_failure.hpp"
#include "server/project/project_scope_sql.hpp"

namespace server::project {

namespace {

// Both ids always take part, also when one is 0 (a condition record would drop a zero).
constexpr std::string_view kDeleteMemberSql = "DELETE FROM t_project_member WHERE project_id = ? AND account_id = ?";

}  // namespace

base::model::PageResult<Project> ProjectStore::PageProjects(const ProjectScope& scope, const Project& condition,
                                                            const base::model::PageParam& page,
                                                            std::vector<Project>& list) {
  // A project is in the scope of its members: its own id is the project id of the scope.
  return base::model::GetPage(db_, page, condition, list, {}, CoveredBy(scope, "`t_project`.`id`", NoProject::AllOnly));
}

void ProjectStore::ProjectsByIds(const std::vector<std::uint64_t>& ids, std::vector<Project>& list) {
  base::model::GetByIdIn(db_, Project{}, list, ids);
}

bool ProjectStore::InsertProject(Project& project) {
  const base::model::Err err = base::model::Insert(db_, project);
  if (base::model::IsDuplicateKey(err)) return false;
  common::RaiseIfFailed(err);
  return true;
}

void ProjectStore::UpdateProject(const Project& project) { common::RaiseIfFailed(base::model::UpdateById(db_, project)); }

void ProjectStore::EnvsOf(std::uint64_t projectId, std::vector<ProjectEnv>& list) {
  ProjectEnv condition;
  condition.ProjectId = projectId;
  base::model::ListByOrder(db_, condition, list);
}

void ProjectStore::InsertEnv(ProjectEnv& env) { common::RaiseIfFailed(base::model::Insert(db_, env)); }

void ProjectStore::ListMembers(const ProjectMember& condition, std::vector<ProjectMember>& list) {
  base::model::ListByOrder(db_, condition, list);
}

base::model::PageResult<ProjectMember> ProjectStore::PageMembers(const ProjectMember& condition,
                                                                 const base::model::PageParam& page,
                                                                 std::vector<ProjectMember>& list) {
  return base::model::GetPage(db_, page, condition, list);
}

// The loser of two simultaneous adds of one member is told like the service's own check.
bool ProjectStore::InsertMember(ProjectMember& member) {
  const base::model::Err err = base::model::Insert(db_, member);
  if (base::model::IsDuplicateKey(err)) return false;
  common::RaiseIfFailed(err);
  return true;
}

void ProjectStore::DeleteMember(std::uint64_t projectId, std::uint64_t accountId) {
  db_.Exec(kDeleteMemberSql, {projectId, accountId});
}

bool ProjectStore::IsMember(std::uint64_t projectId, std::uint64_t accountId) {
  return project::IsMember(db_, projectId, accountId);
}

}  // namespace server::project
