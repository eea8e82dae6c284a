#include "server/sys/routers/account_router.hpp"

#include "base/ctx/route.hpp"
#include "server/sys/sys_module.hpp"

namespace server::sys::routers {

void InitAccountRouter(base::http::RouterGroup& api, SysModule& m) {
  using base::ctx::Bind;
  apis::Account& a = m.AccountApi();
  auto g = api.Group("sys/accounts");
  base::ctx::RegisterRoutes(g, {
      //  method   path                          handler                                           log             code
      {"POST",   "login",                        Bind(m.SignInApi(), &apis::SignIn::Login),          "用户登录",     "",  base::ctx::NoToken},
      {"POST",   "logout",                       Bind(m.SignInApi(), &apis::SignIn::Logout),         "用户退出"},
      {"GET",    "",                             Bind(a, &apis::Account::Accounts)},
      {"POST",   "",                             Bind(a, &apis::Account::CreateAccount),             "创建账号",     "account:add"},
      // Disabling locks an account out at once, so it takes the right to delete accounts.
      {"PUT",    "change-status/:id/:status",    Bind(a, &apis::Account::ChangeStatus),              "修改账号状态", "account:del"},
      {"DELETE", ":id",                          Bind(a, &apis::Account::DeleteAccount),             "删除账号",     "account:del"},
      {"GET",    ":id/roleIds",                  Bind(a, &apis::Account::AccountRoleIds)},
      {"POST",   "roles",                        Bind(a, &apis::Account::SaveRoles),                 "保存用户角色", "account:saveRoles"},
      {"GET",    ":id/roles",                    Bind(a, &apis::Account::AccountRoles)},
      {"GET",    ":id/resources",                Bind(a, &apis::Account::AccountResources)},
      {"POST",   "change-password",              Bind(m.PasswordApi(), &apis::Password::ChangePassword), "修改密码"},
  });
}

}  // namespace server::sys::routers
