#include "server/sys/sys_module.hpp"

namespace server::sys {

SysModule::SysModule(Deps d, SignInTuning tuning)
    : accountStore_(d.db),
      roleStore_(d.db),
      resourceStore_(d.db),
      codes_(resourceStore_, d.permissions),
      accountService_(accountStore_, d.permissions),
      roleService_(roleStore_, codes_),
      resourceService_(resourceStore_, codes_),
      passwords_(tuning.passwords),
      signInService_(SignInService::Deps{accountService_, resourceService_, passwords_, d.limiter, d.permissions,
                                         d.captchas, d.background, codes_, d.captchaEnabled, d.geoipUrl}),
      accountHandlers_(accountService_, resourceService_, roleService_),
      roleHandlers_(roleService_),
      resourceHandlers_(resourceService_),
      signInHandlers_(signInService_) {}

std::vector<base::ctx::RouteTable> SysModule::Routes() {
  using base::ctx::Bind;
  AccountHandlers& a = accountHandlers_;
  SignInHandlers& s = signInHandlers_;
  RoleHandlers& ro = roleHandlers_;
  ResourceHandlers& re = resourceHandlers_;
  return {
      {"sys/captcha", {
          //  method  path  handler                                   log  code  token
          {"GET",    "",   Bind(s, &SignInHandlers::GenerateCaptcha),   "",  "",   base::ctx::NoToken},
      }},
      // The signed-in account's own menus and codes come with sign-in: reading any account's
      // roles or resources here is reading other accounts, hence account:list.
      {"sys/accounts", {
          //  method   path                          handler                                  log             code
          {"POST",   "login",                        Bind(s, &SignInHandlers::Login),           "用户登录",     "",  base::ctx::NoToken},
          {"POST",   "logout",                       Bind(s, &SignInHandlers::Logout),          "用户退出",     "",  base::ctx::BeforePasswordChange},
          {"GET",    "",                             Bind(a, &AccountHandlers::Accounts),       "",             "account:list"},
          {"POST",   "",                             Bind(a, &AccountHandlers::CreateAccount),  "创建账号",     "account:add"},
          // Disabling locks an account out at once, so it takes the right to delete accounts.
          {"PUT",    "change-status/:id/:status",    Bind(a, &AccountHandlers::ChangeStatus),   "修改账号状态", "account:del"},
          {"DELETE", ":id",                          Bind(a, &AccountHandlers::DeleteAccount),  "删除账号",     "account:del"},
          {"GET",    ":id/roleIds",                  Bind(a, &AccountHandlers::AccountRoleIds), "",             "account:list"},
          {"POST",   "roles",                        Bind(a, &AccountHandlers::SaveRoles),      "保存用户角色", "account:saveRoles"},
          {"GET",    ":id/roles",                    Bind(a, &AccountHandlers::AccountRoles),   "",             "account:list"},
          {"GET",    ":id/resources",                Bind(a, &AccountHandlers::AccountResources), "",           "account:list"},
          {"POST",   "change-password",              Bind(s, &SignInHandlers::ChangePassword),  "修改密码",     "",  base::ctx::BeforePasswordChange},
      }},
      {"sys/resources", {
          //  method   path            handler                                          log             code
          {"GET",    "",             Bind(re, &ResourceHandlers::GetAllResourceTree),  "",             "resource:list"},
          {"GET",    ":id",          Bind(re, &ResourceHandlers::GetById),             "",             "resource:list"},
          {"POST",   "",             Bind(re, &ResourceHandlers::SaveResource),        "保存资源",     "resource:add"},
          {"PUT",    ":id/:status",  Bind(re, &ResourceHandlers::ChangeStatus),        "修改资源状态", "resource:changeStatus"},
          {"DELETE", ":id",          Bind(re, &ResourceHandlers::DelResource),         "删除资源",     "resource:delete"},
      }},
      {"sys/roles", {
          //  method   path               handler                                    log             code
          {"GET",    "",                Bind(ro, &RoleHandlers::Roles),             "",             "role:list"},
          {"POST",   "",                Bind(ro, &RoleHandlers::SaveRole),          "保存角色",     "role:add"},
          {"DELETE", ":id",             Bind(ro, &RoleHandlers::DelRole),           "删除角色",     "role:del"},
          {"GET",    ":id/resourceIds", Bind(ro, &RoleHandlers::RoleResourceIds),   "",             "role:list"},
          {"GET",    ":id/resources",   Bind(ro, &RoleHandlers::ResourcesOfRole),   "",             "role:list"},
          {"POST",   ":id/resources",   Bind(ro, &RoleHandlers::SaveResource),      "保存角色资源", "role:saveResources"},
      }},
  };
}

}  // namespace server::sys
