#include "server/sys/role_store.hpp"

#include <exception>

#include "base/biz/assert.hpp"
#include "base/model/repository.hpp"

namespace server::sys::infrastructure::persistence {

namespace {

using AccountRoleEntity = domain::entity::AccountRole;
using RoleEntity = domain::entity::Role;
using RoleResourceEntity = domain::entity::RoleResource;

base::model::Err Exec(base::mysql::Pool& db, std::string_view sql, std::initializer_list<base::mysql::Arg> args) {
  try {
    db.Exec(sql, args);
    return {};
  } catch (const std::exception& e) {
    return base::model::Err::New(e.what());
  }
}

class roleRepo final : public domain::repository::Role {
 public:
  explicit roleRepo(base::mysql::Pool& db) : db_(db) {}
  base::model::PageResult<RoleEntity> GetPageList(const RoleEntity& condition, const base::model::PageParam& page,
                                            std::vector<RoleEntity>& list, const std::vector<std::string>& order) override {
    return base::model::GetPage(db_, page, condition, list, order);
  }

  void Delete(std::uint64_t id) override {
    base::biz::ErrIsNil(base::model::DeleteById(db_, RoleEntity{}, id), "删除角色失败");
  }

  std::optional<std::vector<std::uint64_t>> GetRoleResourceIds(std::uint64_t roleId) override {
    std::vector<RoleResourceEntity> links;
    base::biz::ErrIsNil(base::model::GetListBySql2Model(db_, kRoleResourceIdsSql, links, roleId), "查询角色资源失败");
    if (links.empty()) return std::nullopt;
    std::vector<std::uint64_t> ids;
    ids.reserve(links.size());
    for (const auto& l : links) ids.push_back(l.ResourceId);
    return ids;
  }

  void GetRoleResources(std::uint64_t roleId, std::vector<domain::entity::ResourceRow>& list) override {
    base::biz::ErrIsNil(base::model::GetListBySql2Model(db_, kRoleResourcesSql, list, roleId), "查询角色资源失败");
  }

  // Link writes report their failure: the assignment screens would otherwise show a change that
  // was never stored. A link that a simultaneous assignment stored first is what was asked for.
  void SaveRoleResource(RoleResourceEntity& link) override {
    const base::model::Err err = base::model::Insert(db_, link);
    if (!base::model::IsDuplicateKey(err)) base::biz::ErrIsNil(err, "保存角色资源失败");
  }

  void DeleteRoleResource(std::uint64_t roleId, std::uint64_t resourceId) override {
    base::biz::ErrIsNil(Exec(db_, kDeleteRoleResourceSql, {roleId, resourceId}), "删除角色资源失败");
  }

  std::optional<std::vector<std::uint64_t>> GetAccountRoleIds(std::uint64_t accountId) override {
    std::vector<AccountRoleEntity> links;
    base::biz::ErrIsNil(base::model::GetListBySql2Model(db_, kAccountRoleIdsSql, links, accountId), "查询账号角色失败");
    if (links.empty()) return std::nullopt;
    std::vector<std::uint64_t> ids;
    ids.reserve(links.size());
    for (const auto& l : links) ids.push_back(l.RoleId);
    return ids;
  }

  void SaveAccountRole(AccountRoleEntity& link) override {
    const base::model::Err err = base::model::Insert(db_, link);
    if (!base::model::IsDuplicateKey(err)) base::biz::ErrIsNil(err, "保存账号角色失败");
  }

  void DeleteAccountRole(std::uint64_t accountId, std::uint64_t roleId) override {
    base::biz::ErrIsNil(Exec(db_, kDeleteAccountRoleSql, {accountId, roleId}), "删除账号角色失败");
  }

  void GetAccountRoles(std::uint64_t accountId, std::vector<domain::entity::AccountRoleRow>& list) override {
    base::biz::ErrIsNil(base::model::GetListBySql2Model(db_, kAccountRolesSql, list, accountId), "查询账号角色失败");
  }
 private:
  base::mysql::Pool& db_;
};

}  // namespace

std::unique_ptr<domain::repository::Role> NewRoleRepo(base::mysql::Pool& db) { return std::make_unique<roleRepo>(db); }

}  // namespace server::sys::infrastructure::persistence
