#include "server/project/project_store.hpp"

#include <exception>
#include <string_view>

#include "base/biz/assert.hpp"
#include "base/model/repository.hpp"
#include "server/project/project_scope_sql.hpp"

namespace server::devops::infrastructure::persistence {

namespace {

using ProjectRow = domain::entity::Project;
using EnvRow = domain::entity::ProjectEnv;
using MemberRow = domain::entity::ProjectMember;

// Both ids always take part, also when one is 0 (a condition entity would drop a zero).
constexpr std::string_view kDeleteMemberSql = "DELETE FROM t_project_member WHERE project_id = ? AND account_id = ?";

}  // namespace

base::model::PageResult<ProjectRow> ProjectRepo::GetPageList(const domain::entity::ProjectScope& scope,
                                                             const ProjectRow& condition,
                                                             const base::model::PageParam& page,
                                                             std::vector<ProjectRow>& list,
                                                             const std::vector<std::string>& order) {
  // A project is in the scope of its members: its own id is the project id of the scope.
  return base::model::GetPage(db_, page, condition, list, order,
                              CoveredBy(scope, "`t_project`.`id`", NoProject::AllOnly));
}

void ProjectRepo::GetByIdIn(const std::vector<std::uint64_t>& ids, std::vector<ProjectRow>& list,
                            const std::vector<std::string>& order) {
  base::model::GetByIdIn(db_, ProjectRow{}, list, ids, order);
}

// The name is unique: a second project of a name, or the loser of two simultaneous saves of it,
// gets the clear answer.
void ProjectRepo::Save(ProjectRow& project) {
  const base::model::Err err = base::model::Insert(db_, project);
  base::biz::IsTrue(!base::model::IsDuplicateKey(err), "该项目已存在");
  base::biz::ErrIsNil(err, "保存项目失败");
}

void ProjectRepo::Update(ProjectRow& project) {
  base::biz::ErrIsNil(base::model::UpdateById(db_, project), "更新项目信息");
}

void ProjectEnvRepo::ListEnv(const EnvRow& condition, std::vector<EnvRow>& list, const std::vector<std::string>& order) {
  base::model::ListByOrder(db_, condition, list, order);
}

void ProjectEnvRepo::Save(EnvRow& env) { base::biz::ErrIsNilAppendErr(base::model::Insert(db_, env), "保存环境失败：%s"); }

void ProjectMemberRepo::ListMemeber(const MemberRow& condition, std::vector<MemberRow>& list,
                                    const std::vector<std::string>& order) {
  base::model::ListByOrder(db_, condition, list, order);
}

base::model::PageResult<MemberRow> ProjectMemberRepo::GetPageList(const MemberRow& condition,
                                                                  const base::model::PageParam& page,
                                                                  std::vector<MemberRow>& list,
                                                                  const std::vector<std::string>& order) {
  return base::model::GetPage(db_, page, condition, list, order);
}

// The loser of two simultaneous adds of one member gets the answer of the service's own check.
void ProjectMemberRepo::Save(MemberRow& member) {
  const base::model::Err err = base::model::Insert(db_, member);
  base::biz::IsTrue(!base::model::IsDuplicateKey(err), "该成员已存在");
  base::biz::ErrIsNilAppendErr(err, "保存项目成员失败：%s");
}

void ProjectMemberRepo::DeleteByPidMid(std::uint64_t projectId, std::uint64_t accountId) {
  std::exception_ptr failure;
  try {
    db_.Exec(kDeleteMemberSql, {projectId, accountId});
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // A failed delete must not answer success: the member would silently stay.
  base::biz::ErrIsNil(failure, "删除项目成员失败");
}

bool ProjectMemberRepo::IsMember(std::uint64_t projectId, std::uint64_t accountId) {
  return persistence::IsMember(db_, projectId, accountId);
}

}  // namespace server::devops::infrastructure::persistence
