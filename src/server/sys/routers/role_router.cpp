/*
 * Registers the role routes under sys/roles, all bound to the module's one role API object. The
 * three reads name no log text or permission code, while the three writes name both.
 */
#include "server/sys/routers/role_router.hpp"

#include "base/ctx/route.hpp"
#include "server/sys/sys_module.hpp"

namespace server::sys::routers {

void InitRoleRouter(base::http::RouterGroup& api, SysModule& m) {
  apis::Role& r = m.RoleApi();
  using base::ctx::Bind;
  // Reading and saving a role's resources share one path and differ by method: for role 5 both use
  // sys/roles/5/resources.
  auto g = api.Group("sys/roles");
  base::ctx::RegisterRoutes(g, {
      //  method   path               handler                                 log             code
      {"GET",    "",                Bind(r, &apis::Role::Roles)},
      {"POST",   "",                Bind(r, &apis::Role::SaveRole),         "保存角色",     "role:add"},
      {"DELETE", ":id",             Bind(r, &apis::Role::DelRole),          "删除角色",     "role:del"},
      {"GET",    ":id/resourceIds", Bind(r, &apis::Role::RoleResourceIds)},
      {"GET",    ":id/resources",   Bind(r, &apis::Role::RoleResource)},
      {"POST",   ":id/resources",   Bind(r, &apis::Role::SaveResource),     "保存角色资源", "role:saveResources"},
  });
}

}  // namespace server::sys::routers
