#pragma once
#include <memory>
#include <string_view>

#include "base/mysql/pool.hpp"
#include "server/sys/resource_repository.hpp"

namespace server::sys::infrastructure::persistence {

// Every enabled resource linked to an enabled role of the account (the one bound parameter) or
// to any enabled common role, once each, by parent then weight.
inline constexpr std::string_view kAccountResourcesSql =
    "SELECT m.id, m.pid, m.weight, m.name, m.code, m.meta, m.type, m.status "
    "FROM t_sys_resource m "
    "WHERE m.STATUS = 1 AND m.id IN ( "
    "SELECT DISTINCT ( rmb.resource_id ) FROM t_sys_account_role p "
    "JOIN t_sys_role r ON p.role_Id = r.id AND p.account_id = ? AND r.STATUS = 1 "
    "JOIN t_sys_role_resource rmb ON rmb.role_id = r.id "
    "UNION "
    "SELECT r.id FROM t_sys_resource r "
    "JOIN t_sys_role_resource rr ON r.id = rr.resource_id "
    "JOIN t_sys_role ro ON rr.role_id = ro.id AND ro.status = 1 AND ro.code LIKE 'COMMON%' "
    ") ORDER BY m.pid ASC, m.weight ASC";

// Over the console database, which must outlive it.
std::unique_ptr<domain::repository::Resource> NewResourceRepo(base::mysql::Pool& db);

}  // namespace server::sys::infrastructure::persistence
