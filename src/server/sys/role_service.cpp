#include "server/sys/role_service.hpp"

#include "base/mysql/datetime.hpp"
#include "server/common/store_failure.hpp"
#include "server/sys/link_diff.hpp"

namespace server::sys {

base::model::PageResult<Role> RoleService::Page(const base::model::PageParam& page, std::vector<Role>& list) {
  return store_.Page(page, list);
}

void RoleService::Save(Role& role) {
  role.Code = UpperRoleCode(role.Code);
  if (role.Id != 0) {
    role.Code.clear();
    common::AnswerFailureAs("保存角色失败", [&] { store_.Update(role); });
    codes_.Refresh(store_.HoldersOf(role.Id));
    return;
  }
  role.Status = 1;
  common::AnswerFailureAs("保存角色失败", [&] { store_.Insert(role); });
}

void RoleService::Delete(std::uint64_t id) {
  // Read before the role goes: a deleted role's code is gone with it.
  const std::vector<std::uint64_t> holders = store_.HoldersOf(id);
  common::AnswerFailureAs("删除角色失败", [&] {
    store_.Delete(id);
    store_.DeleteResourceLinks(id);
  });
  codes_.Refresh(holders);
}

std::optional<std::vector<std::uint64_t>> RoleService::ResourceIdsOf(std::uint64_t roleId) {
  return common::AnswerFailureAs("查询角色资源失败", [&] { return store_.ResourceIdsOf(roleId); });
}

void RoleService::ResourcesOf(std::uint64_t roleId, std::vector<ResourceRow>& list) {
  common::AnswerFailureAs("查询角色资源失败", [&] { store_.ResourcesOf(roleId, list); });
}

// Link writes report their failure: the assignment screens would otherwise show a change that was
// never stored.
void RoleService::SetResources(std::uint64_t roleId, std::string_view resourceIds,
                               const base::model::LoginAccount& by) {
  const LinkChanges changes = LinkDiff(resourceIds, ResourceIdsOf(roleId));
  const auto now = base::mysql::DateTime::Now();
  for (std::uint64_t resourceId : changes.add) {
    RoleResource link;
    link.RoleId = roleId;
    link.ResourceId = resourceId;
    link.CreateTime = now;
    link.CreatorId = by.Id;
    link.Creator = by.Username;
    common::AnswerFailureAs("保存角色资源失败", [&] { store_.InsertRoleResource(link); });
  }
  for (std::uint64_t resourceId : changes.remove)
    common::AnswerFailureAs("删除角色资源失败", [&] { store_.DeleteRoleResource(roleId, resourceId); });
  codes_.Refresh(store_.HoldersOf(roleId));
}

std::optional<std::vector<std::uint64_t>> RoleService::RoleIdsOf(std::uint64_t accountId) {
  return common::AnswerFailureAs("查询账号角色失败", [&] { return store_.RoleIdsOf(accountId); });
}

void RoleService::RolesOf(std::uint64_t accountId, std::vector<AccountRoleRow>& list) {
  common::AnswerFailureAs("查询账号角色失败", [&] { store_.RolesOf(accountId, list); });
}

void RoleService::SetAccountRoles(std::uint64_t accountId, std::string_view roleIds,
                                  const base::model::LoginAccount& by) {
  const LinkChanges changes = LinkDiff(roleIds, RoleIdsOf(accountId));
  const auto now = base::mysql::DateTime::Now();
  for (std::uint64_t roleId : changes.add) {
    AccountRole link;
    link.AccountId = accountId;
    link.RoleId = roleId;
    link.CreateTime = now;
    link.CreatorId = by.Id;
    link.Creator = by.Username;
    common::AnswerFailureAs("保存账号角色失败", [&] { store_.InsertAccountRole(link); });
  }
  for (std::uint64_t roleId : changes.remove)
    common::AnswerFailureAs("删除账号角色失败", [&] { store_.DeleteAccountRole(accountId, roleId); });
  codes_.Refresh({accountId});
}

std::string UpperRoleCode(std::string_view code) {
  std::string out(code);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace server::sys
