#pragma once
// The project service: projects, their environments and members.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/model/model.hpp"
#include "server/project/project.hpp"
#include "server/project/project_env.hpp"
#include "server/project/project_member.hpp"
#include "server/project/project_scope.hpp"
#include "server/project/project_repository.hpp"

namespace server::devops::application {

class Project {
 public:
  virtual ~Project() = default;

  // The projects of the scope (for an account without "project:all": those it is a member of).
  virtual base::model::PageResult<domain::entity::Project> GetPageList(
      const domain::entity::ProjectScope& scope, const domain::entity::Project& condition,
      const base::model::PageParam& page, std::vector<domain::entity::Project>& list,
      const std::vector<std::string>& order = {}) = 0;
  // Whether the scope covers the project: always for "project:all" (no query, the project need
  // not exist), else when the account is a member of it (one indexed lookup). Project 0 is no
  // member's.
  virtual bool Covers(const domain::entity::ProjectScope& scope, std::uint64_t projectId) = 0;
  // Newest project first when no order is given.
  virtual void ListProjectByIds(const std::vector<std::uint64_t>& ids, std::vector<domain::entity::Project>& list,
                                const std::vector<std::string>& order = {}) = 0;
  // A stored project (non-zero id) keeps its name: only the other non-empty fields are written.
  // A new one is inserted.
  virtual void SaveProject(domain::entity::Project& project) = 0;

  // The environments of exactly this project, newest first.
  virtual void ListEnvByProjectId(std::uint64_t projectId, std::vector<domain::entity::ProjectEnv>& list) = 0;
  // Always an insert; the database assigns the id (the env's own is ignored and overwritten).
  virtual void SaveProjectEnv(domain::entity::ProjectEnv& env) = 0;

  virtual void ListMember(const domain::entity::ProjectMember& condition,
                          std::vector<domain::entity::ProjectMember>& list,
                          const std::vector<std::string>& order = {}) = 0;
  // Inserts the member unless its account already is a member of its project ("该成员已存在").
  // The database assigns the id, as for environments.
  virtual void SaveProjectMember(domain::entity::ProjectMember& member) = 0;
  virtual base::model::PageResult<domain::entity::ProjectMember> GetMemberPage(
      const domain::entity::ProjectMember& condition, const base::model::PageParam& page,
      std::vector<domain::entity::ProjectMember>& list, const std::vector<std::string>& order = {}) = 0;
  virtual void DeleteMember(std::uint64_t projectId, std::uint64_t accountId) = 0;
};

// The project service over its repositories, which must outlive it.
std::unique_ptr<Project> NewProjectApp(domain::repository::Project& projects, domain::repository::ProjectEnv& envs,
                                       domain::repository::ProjectMemeber& members);

}  // namespace server::devops::application
