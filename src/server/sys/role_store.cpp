#include "server/sys/role_store.hpp"

#include <string_view>

#include "base/model/repository.hpp"
#include "server/common/store_failure.hpp"
#include "server/sys/sql_ids.hpp"

namespace server::sys {

namespace {

// A role's resources with the link's creator and time; the aliases steer columns into fields.
constexpr std::string_view kRoleResourcesSql =
    "select rr.creator AS creator, rr.create_time AS CreateTime, rr.resource_id AS id, r.pid AS pid, "
    "r.name AS name, r.type AS type, r.status AS status "
    "FROM t_sys_role_resource rr JOIN t_sys_resource r ON rr.resource_id = r.id "
    "WHERE rr.role_id = ? ORDER BY r.pid ASC, r.weight ASC";

// An account's roles, most recently given first.
constexpr std::string_view kAccountRolesSql =
    "SELECT r.status, r.name, ar.create_time AS CreateTime, ar.creator AS creator "
    "FROM t_sys_role r JOIN t_sys_account_role ar ON r.id = ar.role_id AND ar.account_id = ? "
    "ORDER BY ar.create_time DESC";

// The link lookups and deletes name both columns always, so an id of 0 is a condition too.
constexpr std::string_view kRoleResourceIdsSql = "SELECT resource_id FROM t_sys_role_resource WHERE role_id = ?";
constexpr std::string_view kDeleteRoleResourceSql =
    "DELETE FROM t_sys_role_resource WHERE role_id = ? AND resource_id = ?";
constexpr std::string_view kAccountRoleIdsSql = "SELECT role_id FROM t_sys_account_role WHERE account_id = ?";
constexpr std::string_view kDeleteAccountRoleSql =
    "DELETE FROM t_sys_account_role WHERE account_id = ? AND role_id = ?";
constexpr std::string_view kDeleteRoleLinksSql = "DELETE FROM t_sys_role_resource WHERE role_id = ?";

// Common roles (code COMMON...) grant their resources to every account, as sign-in reads them.
constexpr std::string_view kRoleHoldersSql =
    "SELECT a.id FROM t_sys_account a "
    "WHERE EXISTS (SELECT 1 FROM t_sys_role r WHERE r.id = ? AND r.code LIKE 'COMMON%') "
    "OR a.id IN (SELECT ar.account_id FROM t_sys_account_role ar WHERE ar.role_id = ?)";

template <class Link, class Member>
std::optional<std::vector<std::uint64_t>> LinkedIds(base::mysql::Pool& db, std::string_view sql, std::uint64_t owner,
                                                    Member Link::*id) {
  std::vector<Link> links;
  common::RaiseIfFailed(base::model::GetListBySql2Model(db, sql, links, owner));
  if (links.empty()) return std::nullopt;
  std::vector<std::uint64_t> ids;
  ids.reserve(links.size());
  for (const auto& l : links) ids.push_back(l.*id);
  return ids;
}

// A link row that exists already is the one asked for.
void InsertLink(base::mysql::Pool& db, auto& link) {
  const base::model::Err err = base::model::Insert(db, link);
  if (!base::model::IsDuplicateKey(err)) common::RaiseIfFailed(err);
}

}  // namespace

base::model::PageResult<Role> RoleStore::Page(const base::model::PageParam& page, std::vector<Role>& list) {
  return base::model::GetPage(db_, page, Role{}, list);
}

void RoleStore::Insert(Role& role) { common::RaiseIfFailed(base::model::Insert(db_, role)); }

void RoleStore::Update(const Role& role) { common::RaiseIfFailed(base::model::UpdateById(db_, role)); }

void RoleStore::Delete(std::uint64_t id) { common::RaiseIfFailed(base::model::DeleteById(db_, Role{}, id)); }

void RoleStore::DeleteResourceLinks(std::uint64_t roleId) { db_.Exec(kDeleteRoleLinksSql, {base::mysql::Arg(roleId)}); }

std::optional<std::vector<std::uint64_t>> RoleStore::ResourceIdsOf(std::uint64_t roleId) {
  return LinkedIds<RoleResource>(db_, kRoleResourceIdsSql, roleId, &RoleResource::ResourceId);
}

void RoleStore::ResourcesOf(std::uint64_t roleId, std::vector<ResourceRow>& list) {
  common::RaiseIfFailed(base::model::GetListBySql2Model(db_, kRoleResourcesSql, list, roleId));
}

void RoleStore::InsertRoleResource(RoleResource& link) { InsertLink(db_, link); }

void RoleStore::DeleteRoleResource(std::uint64_t roleId, std::uint64_t resourceId) {
  db_.Exec(kDeleteRoleResourceSql, {roleId, resourceId});
}

std::optional<std::vector<std::uint64_t>> RoleStore::RoleIdsOf(std::uint64_t accountId) {
  return LinkedIds<AccountRole>(db_, kAccountRoleIdsSql, accountId, &AccountRole::RoleId);
}

void RoleStore::InsertAccountRole(AccountRole& link) { InsertLink(db_, link); }

void RoleStore::DeleteAccountRole(std::uint64_t accountId, std::uint64_t roleId) {
  db_.Exec(kDeleteAccountRoleSql, {accountId, roleId});
}

void RoleStore::RolesOf(std::uint64_t accountId, std::vector<AccountRoleRow>& list) {
  common::RaiseIfFailed(base::model::GetListBySql2Model(db_, kAccountRolesSql, list, accountId));
}

std::vector<std::uint64_t> RoleStore::HoldersOf(std::uint64_t roleId) {
  return IdColumn(db_.Exec(kRoleHoldersSql, {base::mysql::Arg(roleId), base::mysql::Arg(roleId)}));
}

}  // namespace server::sys
