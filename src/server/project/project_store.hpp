#pragma once
// Storage of projects, environments and members in the console database.
#include "base/mysql/pool.hpp"
#include "server/project/project_repository.hpp"

namespace server::devops::infrastructure::persistence {

class ProjectRepo final : public domain::repository::Project {
 public:
  explicit ProjectRepo(base::mysql::Pool& db) : db_(db) {}
  base::model::PageResult<domain::entity::Project> GetPageList(const domain::entity::ProjectScope& scope,
                                                               const domain::entity::Project& condition,
                                                               const base::model::PageParam& page,
                                                               std::vector<domain::entity::Project>& list,
                                                               const std::vector<std::string>& order) override;
  void GetByIdIn(const std::vector<std::uint64_t>& ids, std::vector<domain::entity::Project>& list,
                 const std::vector<std::string>& order) override;
  void Save(domain::entity::Project& project) override;
  void Update(domain::entity::Project& project) override;

 private:
  base::mysql::Pool& db_;
};

class ProjectEnvRepo final : public domain::repository::ProjectEnv {
 public:
  explicit ProjectEnvRepo(base::mysql::Pool& db) : db_(db) {}
  void ListEnv(const domain::entity::ProjectEnv& condition, std::vector<domain::entity::ProjectEnv>& list,
               const std::vector<std::string>& order) override;
  void Save(domain::entity::ProjectEnv& env) override;

 private:
  base::mysql::Pool& db_;
};

class ProjectMemberRepo final : public domain::repository::ProjectMemeber {
 public:
  explicit ProjectMemberRepo(base::mysql::Pool& db) : db_(db) {}
  void ListMemeber(const domain::entity::ProjectMember& condition, std::vector<domain::entity::ProjectMember>& list,
                   const std::vector<std::string>& order) override;
  base::model::PageResult<domain::entity::ProjectMember> GetPageList(
      const domain::entity::ProjectMember& condition, const base::model::PageParam& page,
      std::vector<domain::entity::ProjectMember>& list, const std::vector<std::string>& order) override;
  void Save(domain::entity::ProjectMember& member) override;
  void DeleteByPidMid(std::uint64_t projectId, std::uint64_t accountId) override;
  bool IsMember(std::uint64_t projectId, std::uint64_t accountId) override;

 private:
  base::mysql::Pool& db_;
};

}  // namespace server::devops::infrastructure::persistence
