#include "server/devops/infrastructure/persistence/project_repo.hpp"

#include <exception>
#include <string_view>

#include "base/biz/assert.hpp"
#include "base/global/db.hpp"
#include "base/model/repository.hpp"

namespace server::devops::infrastructure::persistence {

namespace {

// Inside the repository classes the interface names hide the entities of the same names.
using ProjectRow = domain::entity::Project;
using EnvRow = domain::entity::ProjectEnv;
using MemberRow = domain::entity::ProjectMember;

// Both ids always take part, also when one is 0 (a condition entity would drop a zero).
constexpr std::string_view kDeleteMemberSql = "DELETE FROM t_project_member WHERE project_id = ? AND account_id = ?";

class projectRepo final : public domain::repository::Project {
 public:
  base::model::PageResult<ProjectRow> GetPageList(const ProjectRow& condition, const base::model::PageParam& page,
                                               std::vector<ProjectRow>& list,
                                               const std::vector<std::string>& order) override {
    return base::model::GetPage(page, condition, list, order);
  }

  void GetByIdIn(const std::vector<std::uint64_t>& ids, std::vector<ProjectRow>& list,
                 const std::vector<std::string>& order) override {
    base::model::GetByIdIn(ProjectRow{}, list, ids, order);
  }

  void Save(ProjectRow& project) override { base::biz::ErrIsNil(base::model::Insert(project), "保存项目失败"); }

  void Update(ProjectRow& project) override { base::biz::ErrIsNil(base::model::UpdateById(project), "更新项目信息"); }
};

class projectEnvRepo final : public domain::repository::ProjectEnv {
 public:
  void ListEnv(const EnvRow& condition, std::vector<EnvRow>& list,
               const std::vector<std::string>& order) override {
    base::model::ListByOrder(condition, list, order);
  }

  void Save(EnvRow& env) override { base::biz::ErrIsNilAppendErr(base::model::Insert(env), "保存环境失败：%s"); }
};

class projectMemberRepo final : public domain::repository::ProjectMemeber {
 public:
  void ListMemeber(const MemberRow& condition, std::vector<MemberRow>& list,
                   const std::vector<std::string>& order) override {
    base::model::ListByOrder(condition, list, order);
  }

  base::model::PageResult<MemberRow> GetPageList(const MemberRow& condition,
                                                     const base::model::PageParam& page,
                                                     std::vector<MemberRow>& list,
                                                     const std::vector<std::string>& order) override {
    return base::model::GetPage(page, condition, list, order);
  }

  void Save(MemberRow& member) override {
    base::biz::ErrIsNilAppendErr(base::model::Insert(member), "保存项目成员失败：%s");
  }

  void DeleteByPidMid(std::uint64_t projectId, std::uint64_t accountId) override {
    std::exception_ptr failure;
    try {
      base::global::Db().Exec(kDeleteMemberSql, {projectId, accountId});
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    // A failed delete must not answer success: the member would silently stay.
    base::biz::ErrIsNil(failure, "删除项目成员失败");
  }
};

}  // namespace

domain::repository::Project& ProjectRepo() {
  static projectRepo repo;
  return repo;
}

domain::repository::ProjectEnv& ProjectEnvRepo() {
  static projectEnvRepo repo;
  return repo;
}

domain::repository::ProjectMemeber& ProjectMemberRepo() {
  static projectMemberRepo repo;
  return repo;
}

}  // namespace server::devops::infrastructure::persistence
