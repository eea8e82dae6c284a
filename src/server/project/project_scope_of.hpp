#pragma once
// Project scoping of targets: an account sees and uses the databases, Redis servers and machines
// of the projects it is a member of, and the projects themselves; holders of "project:all" see
// every one. Machines without a project are outside the rule. A record out of an account's scope
// answers as one that does not exist.
#include <string_view>

#include "base/ctx/permission.hpp"
#include "base/ctx/req_ctx.hpp"
#include "server/project/project_scope.hpp"

namespace server::project {

// The permission code that lets an account see and use every project's targets.
inline constexpr std::string_view kAllProjectsCode = "project:all";

// The scope of the request's signed-in account, "project:all" read from the permission registry
// (no query of the console database). Raises "token error" without an account: the route is
// wired without a token.
ProjectScope ScopeOf(base::ctx::PermissionCodeRegistry& codes, const base::ctx::ReqCtx& rc);

}  // namespace server::project
