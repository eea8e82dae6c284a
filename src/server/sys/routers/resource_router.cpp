/*
 * Registers the resource routes under sys/resources, all bound to the module's one resource API
 * object. The two reads name no log text or permission code, while the three writes name both.
 */
#include "server/sys/routers/resource_router.hpp"

#include "base/ctx/route.hpp"
#include "server/sys/sys_module.hpp"

namespace server::sys::routers {

void InitResourceRouter(base::http::RouterGroup& api, SysModule& m) {
  apis::Resource& r = m.ResourceApi();
  using base::ctx::Bind;
  // The empty path is the group itself, and PUT on sys/resources/12/1 reaches ChangeStatus with id
  // 12 and status 1.
  auto g = api.Group("sys/resources");
  base::ctx::RegisterRoutes(g, {
      //  method   path            handler                                      log             code
      {"GET",    "",             Bind(r, &apis::Resource::GetAllResourceTree)},
      {"GET",    ":id",          Bind(r, &apis::Resource::GetById)},
      {"POST",   "",             Bind(r, &apis::Resource::SaveResource),      "保存资源",     "resource:add"},
      {"PUT",    ":id/:status",  Bind(r, &apis::Resource::ChangeStatus),      "修改资源状态", "resource:changeStatus"},
      {"DELETE", ":id",          Bind(r, &apis::Resource::DelResource),       "删除资源",     "resource:delete"},
  });
}

}  // namespace server::sys::routers
