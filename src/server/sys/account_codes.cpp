#include "server/sys/account_codes.hpp"

#include <stdexcept>
#include <string_view>

#include "server/sys/resource.hpp"

namespace server::sys::application {

namespace {

// Common roles (code COMMON...) grant their resources to every account, as sign-in reads them.
constexpr std::string_view kRoleHoldersSql =
    "SELECT a.id FROM t_sys_account a "
    "WHERE EXISTS (SELECT 1 FROM t_sys_role r WHERE r.id = ? AND r.code LIKE 'COMMON%') "
    "OR a.id IN (SELECT ar.account_id FROM t_sys_account_role ar WHERE ar.role_id = ?)";
constexpr std::string_view kResourceHoldersSql =
    "SELECT a.id FROM t_sys_account a "
    "WHERE EXISTS (SELECT 1 FROM t_sys_role_resource rr JOIN t_sys_role r ON r.id = rr.role_id "
    "              WHERE rr.resource_id = ? AND r.code LIKE 'COMMON%') "
    "OR a.id IN (SELECT ar.account_id FROM t_sys_account_role ar "
    "            JOIN t_sys_role_resource rr ON rr.role_id = ar.role_id WHERE rr.resource_id = ?)";

std::vector<std::uint64_t> Ids(const base::mysql::Result& r) {
  std::vector<std::uint64_t> ids;
  ids.reserve(r.rows.size());
  for (const auto& row : r.rows)
    if (!row.empty() && row[0]) ids.push_back(std::stoull(*row[0]));
  return ids;
}

}  // namespace

std::vector<std::string> PermissionCodes(const std::vector<domain::entity::AccountResourceRow>& resources) {
  std::vector<std::string> codes;
  for (const auto& r : resources)
    if (r.Type != domain::entity::kResourceMenu) codes.push_back(r.Code);
  return codes;
}

std::vector<std::string> AccountCodes::Granted(std::uint64_t accountId) {
  std::vector<domain::entity::AccountResourceRow> resources;
  resources_.GetAccountResources(accountId, resources);
  return PermissionCodes(resources);
}

void AccountCodes::Refresh(const std::vector<std::uint64_t>& accountIds) {
  for (std::uint64_t id : accountIds)
    permissions_.UpdateCodes(id, base::ctx::PermissionCodeRegistry::CodeSource([this, id] { return Granted(id); }));
}

std::vector<std::uint64_t> AccountCodes::HoldersOfRole(std::uint64_t roleId) {
  return Ids(db_.Exec(kRoleHoldersSql, {base::mysql::Arg(roleId), base::mysql::Arg(roleId)}));
}

std::vector<std::uint64_t> AccountCodes::HoldersOfResource(std::uint64_t resourceId) {
  return Ids(db_.Exec(kResourceHoldersSql, {base::mysql::Arg(resourceId), base::mysql::Arg(resourceId)}));
}

}  // namespace server::sys::application
