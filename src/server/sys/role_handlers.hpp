#pragma once
// Handlers of role administration (group sys/roles).
#include "base/ctx/req_ctx.hpp"
#include "server/sys/role_service.hpp"

namespace server::sys {

class RoleHandlers {
 public:
  // The service must outlive the handlers.
  explicit RoleHandlers(RoleService& roles) : roles_(roles) {}

  // A page of whole roles, newest first.
  void Roles(base::ctx::ReqCtx& rc);
  void SaveRole(base::ctx::ReqCtx& rc);
  void DelRole(base::ctx::ReqCtx& rc);
  // The role's resource ids, or null when it grants none.
  void RoleResourceIds(base::ctx::ReqCtx& rc);
  // The role's resources as a tree, with who granted each and when.
  void ResourcesOfRole(base::ctx::ReqCtx& rc);
  // Makes the role's resources the body's complete set (the body's id names the role).
  void SaveResource(base::ctx::ReqCtx& rc);

 private:
  RoleService& roles_;
};

}  // namespace server::sys
