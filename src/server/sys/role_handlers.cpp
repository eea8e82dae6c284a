#include "server/sys/role_handlers.hpp"

#include <vector>

#include "base/webx/webx.hpp"
#include "server/sys/identifier.hpp"
#include "server/sys/resource_vo.hpp"
#include "server/sys/role.hpp"
#include "server/sys/role_form.hpp"

namespace server::sys {

namespace {

std::uint64_t PathId(base::ctx::ReqCtx& rc) {
  return static_cast<std::uint64_t>(base::webx::PathParamInt(*rc.WebCtx, "id"));
}

}  // namespace

void RoleHandlers::Roles(base::ctx::ReqCtx& rc) {
  std::vector<Role> list;
  rc.ResData = roles_.Page(base::webx::GetPageParam(*rc.WebCtx), list);
}

void RoleHandlers::SaveRole(base::ctx::ReqCtx& rc) {
  RoleForm form;
  base::webx::BindJsonAndValid(*rc.WebCtx, form);
  // An edit never writes the code (it is fixed at creation), so only a new role's is checked.
  if (form.Id == 0) CheckIdentifier<RoleForm>(form.Code, "Code");

  Role role;
  role.Id = form.Id;
  role.Status = form.Status;
  role.Name = form.Name;
  role.Code = form.Code;
  role.Remark = form.Remark;
  role.SetBaseInfo(rc.LoginAccount);
  roles_.Save(role);
}

void RoleHandlers::DelRole(base::ctx::ReqCtx& rc) { roles_.Delete(PathId(rc)); }

void RoleHandlers::RoleResourceIds(base::ctx::ReqCtx& rc) { rc.ResData = roles_.ResourceIdsOf(PathId(rc)); }

void RoleHandlers::ResourcesOfRole(base::ctx::ReqCtx& rc) {
  ResourceManageVOList list;
  roles_.ResourcesOf(PathId(rc), list);
  rc.ResData = ToTrees(list, 0);
}

void RoleHandlers::SaveResource(base::ctx::ReqCtx& rc) {
  RoleResourceForm form;
  base::webx::BindJsonAndValid(*rc.WebCtx, form);
  rc.ReqParam = form;
  roles_.SetResources(form.Id, form.ResourceIds, rc.LoginAccount.value_or(base::model::LoginAccount{}));
}

}  // namespace server::sys
