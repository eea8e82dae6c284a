#include "server/project/project_scope_of.hpp"

#include "base/biz/assert.hpp"

namespace server::devops::application {

domain::entity::ProjectScope ScopeOf(base::ctx::PermissionCodeRegistry& codes, const base::ctx::ReqCtx& rc) {
  base::biz::NotNil(rc.LoginAccount, "token error");
  const std::uint64_t id = rc.LoginAccount->Id;
  return {.all = codes.HasCode(id, kAllProjectsCode), .accountId = id};
}

}  // namespace server::devops::application
