#pragma once
// Handlers of role administration (group sys/roles).
#include "base/ctx/req_ctx.hpp"
#include "server/sys/resource_service.hpp"
#include "server/sys/role_service.hpp"

namespace server::sys::apis {

class Role {
 public:
  Role(application::Role& roleApp, application::Resource& resourceApp) : roleApp_(roleApp), resourceApp_(resourceApp) {}

  // A page of whole roles, newest first.
  void Roles(base::ctx::ReqCtx& rc);
  void SaveRole(base::ctx::ReqCtx& rc);
  void DelRole(base::ctx::ReqCtx& rc);
  // The role's resource ids, or null when it grants none.
  void RoleResourceIds(base::ctx::ReqCtx& rc);
  // The role's resources as a tree, with who granted each and when.
  void RoleResource(base::ctx::ReqCtx& rc);
  // Makes the role's resources the body's complete set (the body's id names the role).
  void SaveResource(base::ctx::ReqCtx& rc);

 private:
  application::Role& roleApp_;
  application::Resource& resourceApp_;
};

}  // namespace server::sys::apis
