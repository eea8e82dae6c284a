#include "server/sys/role_routes.hpp"

#include "server/sys/sys_module.hpp"

namespace server::sys::routers {

std::vector<base::ctx::Route> RoleRoutes(SysModule& m) {
  apis::Role& r = m.RoleApi();
  using base::ctx::Bind;
  return {
      //  method   path               handler                                 log             code
      {"GET",    "",                Bind(r, &apis::Role::Roles),            "",             "role:list"},
      {"POST",   "",                Bind(r, &apis::Role::SaveRole),         "保存角色",     "role:add"},
      {"DELETE", ":id",             Bind(r, &apis::Role::DelRole),          "删除角色",     "role:del"},
      {"GET",    ":id/resourceIds", Bind(r, &apis::Role::RoleResourceIds),  "",             "role:list"},
      {"GET",    ":id/resources",   Bind(r, &apis::Role::RoleResource),     "",             "role:list"},
      {"POST",   ":id/resources",   Bind(r, &apis::Role::SaveResource),     "保存角色资源", "role:saveResources"},
  };
}


}  // namespace server::sys::routers
