#pragma once
// The route table of a feature: one visible list of its routes, registered into its group.
//
//   std::vector<ctx::RouteTable> SysModule::Routes() {
//     return {{"sys/accounts", {
//       //  method  path         handler                      log           code            token
//       {"POST",   "login",      Bind(signIn, &SignIn::Login), "用户登录",   "",              ctx::NoToken},
//       {"GET",    "",           Bind(accounts, &Accounts::List), "",        "account"},
//       {"DELETE", ":id",        Bind(accounts, &Accounts::Delete), "删除账号", "account:del"},
//     }}};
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
#include <vector>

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

// A route answering over a WebSocket: its handler checks the token and the code itself, since it
// answers over the socket, not in an envelope.
struct SocketRoute {
  std::string_view Path;
  std::string_view Code;
  http::Handler Handler;
};

// A feature's routes under one group (relative to /api; empty: /api itself). A module's Routes()
// returns its tables; the router registers them and the route check lists the same tables.
struct RouteTable {
  std::string_view Group;
  std::vector<Route> Routes;
  std::vector<SocketRoute> Sockets = {};
};

// Registers the table's sockets and routes in the group it names under `api`.
void RegisterTable(http::RouterGroup& api, const RouteTable& table);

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
