#include "server/sys/role_handlers.hpp"

#include <stdexcept>
#include <vector>

#include "base/mysql/datetime.hpp"
#include "base/utils/array_compare.hpp"
#include "base/utils/copy.hpp"
#include "base/webx/webx.hpp"
#include "server/sys/role_form.hpp"
#include "server/sys/id_list.hpp"
#include "server/sys/resource_vo.hpp"
#include "server/sys/role.hpp"
#include "server/sys/role_resource.hpp"
#include "server/sys/identifier.hpp"

namespace server::sys::apis {

void Role::Roles(base::ctx::ReqCtx& rc) {
  std::vector<domain::entity::Role> list;
  rc.ResData = roleApp_.GetPageList(domain::entity::Role{}, base::webx::GetPageParam(*rc.WebCtx), list);
}

void Role::SaveRole(base::ctx::ReqCtx& rc) {
  form::RoleForm form;
  base::webx::BindJsonAndValid(*rc.WebCtx, form);
  // An edit never writes the code (it is fixed at creation), so only a new role's is checked.
  if (form.Id == 0) domain::CheckIdentifier<form::RoleForm>(form.Code, "Code");

  domain::entity::Role role;
  if (auto err = base::utils::Copy(role, form)) throw std::runtime_error(err.Error());
  role.SetBaseInfo(rc.LoginAccount);
  roleApp_.SaveRole(role);
}

void Role::DelRole(base::ctx::ReqCtx& rc) {
  roleApp_.DeleteRole(static_cast<std::uint64_t>(base::webx::PathParamInt(*rc.WebCtx, "id")));
}

void Role::RoleResourceIds(base::ctx::ReqCtx& rc) {
  rc.ResData = roleApp_.GetRoleResourceIds(static_cast<std::uint64_t>(base::webx::PathParamInt(*rc.WebCtx, "id")));
}

void Role::RoleResource(base::ctx::ReqCtx& rc) {
  vo::ResourceManageVOList list;
  roleApp_.GetRoleResources(static_cast<std::uint64_t>(base::webx::PathParamInt(*rc.WebCtx, "id")), list);
  rc.ResData = vo::ToTrees(list, 0);
}

void Role::SaveResource(base::ctx::ReqCtx& rc) {
  form::RoleResourceForm form;
  base::webx::BindJsonAndValid(*rc.WebCtx, form);
  rc.ReqParam = form;

  const std::vector<std::uint64_t> wanted = ParseIdList(form.ResourceIds);
  const std::vector<std::uint64_t> current = FirstOccurrences(roleApp_.GetRoleResourceIds(form.Id));

  auto diff = base::utils::ArrayCompare(wanted, current);
  const auto now = base::mysql::DateTime::Now();
  const base::model::LoginAccount signedIn = rc.LoginAccount.value_or(base::model::LoginAccount{});
  for (std::uint64_t resourceId : diff.add) {
    domain::entity::RoleResource link;
    link.RoleId = form.Id;
    link.ResourceId = resourceId;
    link.CreateTime = now;
    link.CreatorId = signedIn.Id;
    link.Creator = signedIn.Username;
    roleApp_.SaveRoleResource(link);
  }
  for (std::uint64_t resourceId : diff.remove) roleApp_.DeleteRoleResource(form.Id, resourceId);
  // Even when nothing changed: saving again after a failure here brings the codes in step.
  roleApp_.RefreshHolders(form.Id);
}

}  // namespace server::sys::apis
