#include "server/project/project_service.hpp"

#include <algorithm>

#include "base/biz/assert.hpp"

namespace server::devops::application {

namespace {

using domain::entity::ProjectEnv;
using domain::entity::ProjectMember;

class projectAppImpl final : public Project {
 public:
  projectAppImpl(domain::repository::Project& projects, domain::repository::ProjectEnv& envs,
                 domain::repository::ProjectMemeber& members)
      : projectRepo_(projects), projectEnvRepo_(envs), projectMemberRepo_(members) {}

  base::model::PageResult<domain::entity::Project> GetPageList(const domain::entity::ProjectScope& scope,
                                                               const domain::entity::Project& condition,
                                                               const base::model::PageParam& page,
                                                               std::vector<domain::entity::Project>& list,
                                                               const std::vector<std::string>& order) override {
    return projectRepo_.GetPageList(scope, condition, page, list, order);
  }

  bool Covers(const domain::entity::ProjectScope& scope, std::uint64_t projectId) override {
    if (scope.all) return true;
    return projectId != 0 && projectMemberRepo_.IsMember(projectId, scope.accountId);
  }

  void ListProjectByIds(const std::vector<std::uint64_t>& ids, std::vector<domain::entity::Project>& list,
                        const std::vector<std::string>& order) override {
    projectRepo_.GetByIdIn(ids, list, order);
  }

  void SaveProject(domain::entity::Project& project) override {
    if (project.Id != 0) {
      project.Name.clear();  // the name is fixed after creation
      projectRepo_.Update(project);
    } else {
      projectRepo_.Save(project);
    }
  }

  void ListEnvByProjectId(std::uint64_t projectId, std::vector<ProjectEnv>& list) override {
    list.clear();
    // A zero id would drop out of the condition and list every project's environments.
    if (projectId == 0) return;
    ProjectEnv condition;
    condition.ProjectId = projectId;
    projectEnvRepo_.ListEnv(condition, list);
  }

  void SaveProjectEnv(ProjectEnv& env) override {
    // Always an insert, so the database assigns the id: a caller's id could take the table's
    // largest value and leave no next id for any later insert.
    env.Id = 0;
    projectEnvRepo_.Save(env);
  }

  void ListMember(const ProjectMember& condition, std::vector<ProjectMember>& list,
                  const std::vector<std::string>& order) override {
    projectMemberRepo_.ListMemeber(condition, list, order);
  }

  void SaveProjectMember(ProjectMember& member) override {
    ProjectMember condition;
    condition.ProjectId = member.ProjectId;
    condition.AccountId = member.AccountId;
    std::vector<ProjectMember> existing;
    projectMemberRepo_.ListMemeber(condition, existing);
    // A zero project id drops out of the condition; compare both ids on what came back.
    const bool exists = std::any_of(existing.begin(), existing.end(), [&](const ProjectMember& m) {
      return m.ProjectId == member.ProjectId && m.AccountId == member.AccountId;
    });
    base::biz::IsTrue(!exists, "该成员已存在");
    member.Id = 0;  // an insert: the database assigns the id (see SaveProjectEnv)
    projectMemberRepo_.Save(member);
  }

  base::model::PageResult<ProjectMember> GetMemberPage(const ProjectMember& condition,
                                                       const base::model::PageParam& page,
                                                       std::vector<ProjectMember>& list,
                                                       const std::vector<std::string>& order) override {
    return projectMemberRepo_.GetPageList(condition, page, list, order);
  }

  void DeleteMember(std::uint64_t projectId, std::uint64_t accountId) override {
    projectMemberRepo_.DeleteByPidMid(projectId, accountId);
  }

 private:
  domain::repository::Project& projectRepo_;
  domain::repository::ProjectEnv& projectEnvRepo_;
  domain::repository::ProjectMemeber& projectMemberRepo_;
};

}  // namespace

std::unique_ptr<Project> NewProjectApp(domain::repository::Project& projects, domain::repository::ProjectEnv& envs,
                                       domain::repository::ProjectMemeber& members) {
  return std::make_unique<projectAppImpl>(projects, envs, members);
}

}  // namespace server::devops::application
