#pragma once
// The route table of a feature: one visible list of its routes, registered into its group.
//
//   void InitAccountRouter(http::RouterGroup& api) {
//     auto g = api.Group("sys/accounts");
//     ctx::RegisterRoutes(g, {
//       //  method  path         handler        operation-log description  permission code  token
//       {"POST",   "login",      Login,         "用户登录",                 "",              ctx::NoToken},
//       {"GET",    "",           Accounts},
//       {"POST",   "",           SaveAccount,   "保存账号信息",             "account:add"},
//       {"DELETE", ":id",        DeleteAccount, "删除账号",                 "account:del"},
//     });
//   }
//
// Each route gets one closure: it builds the ReqCtx, attaches the route's LogInfo (when it has a
// description), its Permission (when it has a code) or WithNeedToken(false) (for NoToken), and
// calls Handle with the handler. LogInfo and Permission are created once, here, and shared
// read-only by all requests of the route.
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

#include "base/ctx/req_ctx.hpp"
#include "base/http/http.hpp"

namespace base::ctx {

enum class Token { Required, NotRequired, BeforePasswordChange };
inline constexpr Token NoToken = Token::NotRequired;
// A token is required, and one whose account has still to change its first password will do:
// the routes that change it and that sign out.
inline constexpr Token BeforePasswordChange = Token::BeforePasswordChange;

struct Route {
  std::string_view Method;       // "GET", "POST", "PUT", "DELETE"
  std::string_view Path;         // relative to the group: "", ":id", ":dbId/exec-sql"
  HandlerFunc Handler;
  std::string_view Log = {};     // operation-log description; empty: not logged
  std::string_view Code = {};    // permission code; empty: a token suffices
  Token NeedToken = Token::Required;
  bool LogResp = false;          // also log the result
};

// The closure of one route (exposed for routes registered by hand, such as a WebSocket upgrade).
http::Handler RouteHandler(const Route& r);

// Registers every route of the table. A route with a permission code that is also open without
// a token is a contradiction and raises std::invalid_argument at start-up.
void RegisterRoutes(http::RouterGroup& group, std::span<const Route> routes);
void RegisterRoutes(http::RouterGroup& group, std::initializer_list<Route> routes);

// Adapts a member function of a handler group object: Bind(account, &Account::Login).
template <class Obj, class R>
HandlerFunc Bind(Obj& obj, R (Obj::*fn)(ReqCtx&)) {
  return [&obj, fn](ReqCtx& rc) { (obj.*fn)(rc); };
}
template <class Obj, class R>
HandlerFunc Bind(const Obj& obj, R (Obj::*fn)(ReqCtx&) const) {
  return [&obj, fn](ReqCtx& rc) { (obj.*fn)(rc); };
}

}  // namespace base::ctx
