#pragma once
#include <memory>
#include <string_view>

#include "base/mysql/pool.hpp"
#include "server/sys/role_repository.hpp"

namespace server::sys::infrastructure::persistence {

// A role's resources with the link's creator and time; the aliases steer columns into fields.
inline constexpr std::string_view kRoleResourcesSql =
    "select rr.creator AS creator, rr.create_time AS CreateTime, rr.resource_id AS id, r.pid AS pid, "
    "r.name AS name, r.type AS type, r.status AS status "
    "FROM t_sys_role_resource rr JOIN t_sys_resource r ON rr.resource_id = r.id "
    "WHERE rr.role_id = ? ORDER BY r.pid ASC, r.weight ASC";

// An account's roles, most recently given first.
inline constexpr std::string_view kAccountRolesSql =
    "SELECT r.status, r.name, ar.create_time AS CreateTime, ar.creator AS creator "
    "FROM t_sys_role r JOIN t_sys_account_role ar ON r.id = ar.role_id AND ar.account_id = ? "
    "ORDER BY ar.create_time DESC";

// The link lookups and deletes name both columns always, so an id of 0 is a condition too.
inline constexpr std::string_view kRoleResourceIdsSql = "SELECT resource_id FROM t_sys_role_resource WHERE role_id = ?";
inline constexpr std::string_view kDeleteRoleResourceSql =
    "DELETE FROM t_sys_role_resource WHERE role_id = ? AND resource_id = ?";
inline constexpr std::string_view kAccountRoleIdsSql = "SELECT role_id FROM t_sys_account_role WHERE account_id = ?";
inline constexpr std::string_view kDeleteAccountRoleSql =
    "DELETE FROM t_sys_account_role WHERE account_id = ? AND role_id = ?";

// Over the console database, which must outlive it.
std::unique_ptr<domain::repository::Role> NewRoleRepo(base::mysql::Pool& db);

}  // namespace server::sys::infrastructure::persistence
