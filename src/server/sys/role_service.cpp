#include "server/sys/role_service.hpp"

#include <exception>
#include <string_view>

#include "base/biz/assert.hpp"
#include "base/model/repository.hpp"
#include "server/sys/role_repository.hpp"

namespace server::sys::application {

namespace {

using AccountRoleEntity = domain::entity::AccountRole;
using RoleEntity = domain::entity::Role;
using RoleResourceEntity = domain::entity::RoleResource;

constexpr std::string_view kDeleteRoleLinksSql = "DELETE FROM t_sys_role_resource WHERE role_id = ?";

class roleAppImpl final : public application::Role {
 public:
  roleAppImpl(base::mysql::Pool& db, domain::repository::Role& repo, AccountCodes& codes)
      : db_(db), repo_(repo), codes_(codes) {}

  base::model::PageResult<RoleEntity> GetPageList(const RoleEntity& condition, const base::model::PageParam& page,
                                            std::vector<RoleEntity>& list, const std::vector<std::string>& order) override {
    return repo_.GetPageList(condition, page, list, order);
  }

  void SaveRole(RoleEntity& role) override {
    role.Code = UpperRoleCode(role.Code);
    if (role.Id != 0) {
      role.Code.clear();
      base::biz::ErrIsNil(base::model::UpdateById(db_, role), "保存角色失败");
      RefreshHolders(role.Id);
      return;
    }
    role.Status = 1;
    base::biz::ErrIsNil(base::model::Insert(db_, role), "保存角色失败");
  }

  void DeleteRole(std::uint64_t id) override {
    const std::vector<std::uint64_t> holders = codes_.HoldersOfRole(id);
    repo_.Delete(id);
    try {
      db_.Exec(kDeleteRoleLinksSql, {base::mysql::Arg(id)});
    } catch (const std::exception& e) {
      base::biz::ErrIsNil(base::model::Err::New(e.what()), "删除角色失败");
    }
    codes_.Refresh(holders);
  }

  std::optional<std::vector<std::uint64_t>> GetRoleResourceIds(std::uint64_t roleId) override {
    return repo_.GetRoleResourceIds(roleId);
  }
  void GetRoleResources(std::uint64_t roleId, std::vector<domain::entity::ResourceRow>& list) override {
    repo_.GetRoleResources(roleId, list);
  }
  void SaveRoleResource(RoleResourceEntity& link) override { repo_.SaveRoleResource(link); }
  void DeleteRoleResource(std::uint64_t roleId, std::uint64_t resourceId) override {
    repo_.DeleteRoleResource(roleId, resourceId);
  }
  void RefreshHolders(std::uint64_t roleId) override { codes_.Refresh(codes_.HoldersOfRole(roleId)); }

  std::optional<std::vector<std::uint64_t>> GetAccountRoleIds(std::uint64_t accountId) override {
    return repo_.GetAccountRoleIds(accountId);
  }
  void SaveAccountRole(AccountRoleEntity& link) override { repo_.SaveAccountRole(link); }
  void DeleteAccountRole(std::uint64_t accountId, std::uint64_t roleId) override {
    repo_.DeleteAccountRole(accountId, roleId);
  }
  void GetAccountRoles(std::uint64_t accountId, std::vector<domain::entity::AccountRoleRow>& list) override {
    repo_.GetAccountRoles(accountId, list);
  }

 private:
  base::mysql::Pool& db_;
  domain::repository::Role& repo_;
  AccountCodes& codes_;
};

}  // namespace

std::unique_ptr<Role> NewRoleApp(base::mysql::Pool& db, domain::repository::Role& repo, AccountCodes& codes) {
  return std::make_unique<roleAppImpl>(db, repo, codes);
}

std::string UpperRoleCode(std::string_view code) {
  std::string out(code);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace server::sys::application
