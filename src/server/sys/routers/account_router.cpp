#include "server/sys/routers/account_router.hpp"

#include "base/ctx/route.hpp"
#include "server/sys/apis/account_api.hpp"
#include "server/sys/apis/login_api.hpp"
#include "server/sys/apis/password_api.hpp"
#include "server/sys/application/account_app.hpp"
#include "server/sys/application/resource_app.hpp"
#include "server/sys/application/role_app.hpp"

namespace server::sys::routers {

void InitAccountRouter(base::http::RouterGroup& api) {
  static apis::Account a(application::AccountApp(), application::ResourceApp(), application::RoleApp());
  using base::ctx::Bind;
  auto g = api.Group("sys/accounts");
  base::ctx::RegisterRoutes(g, {
      //  method   path                          handler                                    log             code
      {"POST",   "login",                        apis::Login,                               "用户登录",     "",  base::ctx::NoToken},
      {"GET",    "",                             Bind(a, &apis::Account::Accounts)},
      {"POST",   "",                             Bind(a, &apis::Account::CreateAccount),    "创建账号",     "account:add"},
      // Disabling locks an account out at once, so it takes the right to delete accounts.
      {"PUT",    "change-status/:id/:status",    Bind(a, &apis::Account::ChangeStatus),     "修改账号状态", "account:del"},
      {"DELETE", ":id",                          Bind(a, &apis::Account::DeleteAccount),    "删除账号",     "account:del"},
      {"GET",    ":id/roleIds",                  Bind(a, &apis::Account::AccountRoleIds)},
      {"POST",   "roles",                        Bind(a, &apis::Account::SaveRoles),        "保存用户角色", "account:saveRoles"},
      {"GET",    ":id/roles",                    Bind(a, &apis::Account::AccountRoles)},
      {"GET",    ":id/resources",                Bind(a, &apis::Account::AccountResources)},
  });
  apis::RegisterPasswordRoutes(g);
}

}  // namespace server::sys::routers
