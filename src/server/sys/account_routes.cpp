#include "server/sys/account_routes.hpp"

#include "server/sys/sys_module.hpp"

namespace server::sys::routers {

std::vector<base::ctx::Route> AccountRoutes(SysModule& m) {
  using base::ctx::Bind;
  apis::Account& a = m.AccountApi();
  // The signed-in account's own menus and codes come with sign-in: reading any account's roles
  // or resources here is reading other accounts, hence account:list.
  return {
      //  method   path                          handler                                           log             code
      {"POST",   "login",                        Bind(m.SignInApi(), &apis::SignIn::Login),          "用户登录",     "",  base::ctx::NoToken},
      {"POST",   "logout",                       Bind(m.SignInApi(), &apis::SignIn::Logout),         "用户退出",     "",  base::ctx::BeforePasswordChange},
      {"GET",    "",                             Bind(a, &apis::Account::Accounts),                  "",             "account:list"},
      {"POST",   "",                             Bind(a, &apis::Account::CreateAccount),             "创建账号",     "account:add"},
      // Disabling locks an account out at once, so it takes the right to delete accounts.
      {"PUT",    "change-status/:id/:status",    Bind(a, &apis::Account::ChangeStatus),              "修改账号状态", "account:del"},
      {"DELETE", ":id",                          Bind(a, &apis::Account::DeleteAccount),             "删除账号",     "account:del"},
      {"GET",    ":id/roleIds",                  Bind(a, &apis::Account::AccountRoleIds),            "",             "account:list"},
      {"POST",   "roles",                        Bind(a, &apis::Account::SaveRoles),                 "保存用户角色", "account:saveRoles"},
      {"GET",    ":id/roles",                    Bind(a, &apis::Account::AccountRoles),              "",             "account:list"},
      {"GET",    ":id/resources",                Bind(a, &apis::Account::AccountResources),          "",             "account:list"},
      {"POST",   "change-password",              Bind(m.PasswordApi(), &apis::Password::ChangePassword), "修改密码", "", base::ctx::BeforePasswordChange},
  };
}


}  // namespace server::sys::routers
