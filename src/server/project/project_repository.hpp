#pragma once
// Storage of projects, their environments and members.
#include <cstdint>
#include <string>
#include <vector>

#include "base/model/model.hpp"
#include "server/project/project.hpp"
#include "server/project/project_env.hpp"
#include "server/project/project_member.hpp"
#include "server/project/project_scope.hpp"

namespace server::devops::domain::repository {

class Project {
 public:
  virtual ~Project() = default;
  // Rows of the scope matching the condition's non-empty fields, paged; newest first when no
  // order is given.
  virtual base::model::PageResult<entity::Project> GetPageList(const entity::ProjectScope& scope,
                                                               const entity::Project& condition,
                                                               const base::model::PageParam& page,
                                                               std::vector<entity::Project>& list,
                                                               const std::vector<std::string>& order = {}) = 0;
  // The projects with these ids; newest first when no order is given.
  virtual void GetByIdIn(const std::vector<std::uint64_t>& ids, std::vector<entity::Project>& list,
                         const std::vector<std::string>& order = {}) = 0;
  // Raises "保存项目失败".
  virtual void Save(entity::Project& project) = 0;
  // Writes the non-empty fields; raises "更新项目信息".
  virtual void Update(entity::Project& project) = 0;
};

class ProjectEnv {
 public:
  virtual ~ProjectEnv() = default;
  // Rows matching the condition; newest first when no order is given.
  virtual void ListEnv(const entity::ProjectEnv& condition, std::vector<entity::ProjectEnv>& list,
                       const std::vector<std::string>& order = {}) = 0;
  // Raises "保存环境失败：%s".
  virtual void Save(entity::ProjectEnv& env) = 0;
};

class ProjectMemeber {
 public:
  virtual ~ProjectMemeber() = default;
  // Rows matching the condition; newest first when no order is given.
  virtual void ListMemeber(const entity::ProjectMember& condition, std::vector<entity::ProjectMember>& list,
                           const std::vector<std::string>& order = {}) = 0;
  virtual base::model::PageResult<entity::ProjectMember> GetPageList(const entity::ProjectMember& condition,
                                                                     const base::model::PageParam& page,
                                                                     std::vector<entity::ProjectMember>& list,
                                                                     const std::vector<std::string>& order = {}) = 0;
  // Raises "保存项目成员失败：%s".
  virtual void Save(entity::ProjectMember& member) = 0;
  // Deletes the rows of exactly this project and account (0 included). Raises "删除项目成员失败".
  virtual void DeleteByPidMid(std::uint64_t projectId, std::uint64_t accountId) = 0;
  // Whether the account is a member of the project. Raises "查询失败" when the query fails.
  virtual bool IsMember(std::uint64_t projectId, std::uint64_t accountId) = 0;
};

}  // namespace server::devops::domain::repository
