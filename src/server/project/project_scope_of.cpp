/*
 * Turns the request's signed-in account into a ProjectScope; accountId is filled in even when the
 * account holds kAllProjectsCode.
 */
#include "server/project/project_scope_of.hpp"

#include "base/biz/errors.hpp"

namespace server::project {

ProjectScope ScopeOf(base::ctx::PermissionCodeRegistry& codes, const base::ctx::ReqCtx& rc) {
  if (!rc.LoginAccount) throw base::biz::ClientError("token error");
  const std::uint64_t id = rc.LoginAccount->Id;
  return {.all = codes.HasCode(id, kAllProjectsCode), .accountId = id};
}

}  // namespace server::project
