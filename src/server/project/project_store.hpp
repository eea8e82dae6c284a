#pragma once
// Storage of projects, their environments and members in the console database. Failed
// statements raise the storage failure; the service says what failed in the user's words.
#include <cstdint>
#include <string>
#include <vector>

#include "base/model/model.hpp"
#include "base/mysql/pool.hpp"
#include "server/project/project.hpp"
#include "server/project/project_env.hpp"
#include "server/project/project_member.hpp"
#include "server/project/project_scope.hpp"

namespace server::project {

class ProjectStore {
 public:
  // Over the console database, which must outlive the store.
  explicit ProjectStore(base::mysql::Pool& db) : db_(db) {}

  // Projects of the scope matching the condition's non-empty fields, paged, newest first.
  base::model::PageResult<Project> PageProjects(const ProjectScope& scope, const Project& condition,
                                                const base::model::PageParam& page, std::vector<Project>& list);
  // The projects with these ids, newest first.
  void ProjectsByIds(const std::vector<std::uint64_t>& ids, std::vector<Project>& list);
  // False when a project of that name exists already (the name is unique).
  bool InsertProject(Project& project);
  // Writes the non-empty fields.
  void UpdateProject(const Project& project);

  // The environments of exactly this (non-zero) project, newest first.
  void EnvsOf(std::uint64_t projectId, std::vector<ProjectEnv>& list);
  void InsertEnv(ProjectEnv& env);

  // Members matching the condition's non-empty fields, newest first.
  void ListMembers(const ProjectMember& condition, std::vector<ProjectMember>& list);
  base::model::PageResult<ProjectMember> PageMembers(const ProjectMember& condition,
                                                     const base::model::PageParam& page,
                                                     std::vector<ProjectMember>& list);
  // False when the account is a member of the project already.
  bool InsertMember(ProjectMember& member);
  // Deletes the rows of exactly this project and account (0 included).
  void DeleteMember(std::uint64_t projectId, std::uint64_t accountId);
  // Whether the account is a member of the project (one lookup on the project/account key).
  // Raises "查询失败" when the query fails, as every scope check of the targets answers.
  bool IsMember(std::uint64_t projectId, std::uint64_t accountId);

 private:
  base::mysql::Pool& db_;
};

}  // namespace server::project
