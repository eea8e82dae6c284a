/*
 * Ties each method and path of the resource group to a handler of the module's resource API, a log
 * text and a permission code.
 */
#include "server/sys/resource_routes.hpp"

#include "server/sys/sys_module.hpp"

namespace server::sys::routers {

std::vector<base::ctx::Route> ResourceRoutes(SysModule& m) {
  apis::Resource& r = m.ResourceApi();
  using base::ctx::Bind;
  // Paths are relative to kResourceGroup. Both reads share one permission code and have an empty
  // log text; each write has its own of both.
  return {
      //  method   path            handler                                      log             code
      {"GET",    "",             Bind(r, &apis::Resource::GetAllResourceTree), "",             "resource:list"},
      {"GET",    ":id",          Bind(r, &apis::Resource::GetById),           "",             "resource:list"},
      {"POST",   "",             Bind(r, &apis::Resource::SaveResource),      "保存资源",     "resource:add"},
      {"PUT",    ":id/:status",  Bind(r, &apis::Resource::ChangeStatus),      "修改资源状态", "resource:changeStatus"},
      {"DELETE", ":id",          Bind(r, &apis::Resource::DelResource),       "删除资源",     "resource:delete"},
  };
}


}  // namespace server::sys::routers
