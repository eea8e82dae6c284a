#include "server/sys/routers/account_router.hpp"

#include <memory>
#include <utility>

#include "base/ctx/route.hpp"
#include "server/sys/apis/account_api.hpp"
#include "server/sys/apis/login_api.hpp"
#include "server/sys/apis/password_api.hpp"
#include "server/sys/application/account_app.hpp"
#include "server/sys/application/login_limiter.hpp"
#include "server/sys/application/password_pool.hpp"
#include "server/sys/application/resource_app.hpp"
#include "server/sys/application/role_app.hpp"

namespace server::sys::routers {

namespace {

// The handlers that hold the password pool and the limiter, and (when the routes own them) the
// two themselves. Members end in reverse order: the handlers before what they use.
struct SignInParts {
  std::unique_ptr<application::PasswordPool> ownedPasswords;
  std::unique_ptr<application::LoginLimiter> ownedLimiter;
  apis::SignIn signIn;
  apis::Password password;

  SignInParts(application::PasswordPool& passwords, application::LoginLimiter& limiter,
              std::unique_ptr<application::PasswordPool> ownPasswords = nullptr,
              std::unique_ptr<application::LoginLimiter> ownLimiter = nullptr)
      : ownedPasswords(std::move(ownPasswords)),
        ownedLimiter(std::move(ownLimiter)),
        signIn(application::AccountApp(), application::ResourceApp(), passwords, limiter),
        password(application::AccountApp(), passwords) {}
};

void Register(base::http::RouterGroup& api, std::shared_ptr<SignInParts> parts) {
  static apis::Account a(application::AccountApp(), application::ResourceApp(), application::RoleApp());
  using base::ctx::Bind;
  // Each route's closure holds the parts, so they live as long as the routes.
  base::ctx::HandlerFunc login = [parts](base::ctx::ReqCtx& rc) { parts->signIn.Login(rc); };
  base::ctx::HandlerFunc changePassword = [parts](base::ctx::ReqCtx& rc) { parts->password.ChangePassword(rc); };
  auto g = api.Group("sys/accounts");
  base::ctx::RegisterRoutes(g, {
      //  method   path                          handler                                    log             code
      {"POST",   "login",                        login,                                     "用户登录",     "",  base::ctx::NoToken},
      {"GET",    "",                             Bind(a, &apis::Account::Accounts)},
      {"POST",   "",                             Bind(a, &apis::Account::CreateAccount),    "创建账号",     "account:add"},
      // Disabling locks an account out at once, so it takes the right to delete accounts.
      {"PUT",    "change-status/:id/:status",    Bind(a, &apis::Account::ChangeStatus),     "修改账号状态", "account:del"},
      {"DELETE", ":id",                          Bind(a, &apis::Account::DeleteAccount),    "删除账号",     "account:del"},
      {"GET",    ":id/roleIds",                  Bind(a, &apis::Account::AccountRoleIds)},
      {"POST",   "roles",                        Bind(a, &apis::Account::SaveRoles),        "保存用户角色", "account:saveRoles"},
      {"GET",    ":id/roles",                    Bind(a, &apis::Account::AccountRoles)},
      {"GET",    ":id/resources",                Bind(a, &apis::Account::AccountResources)},
      {"POST",   "change-password",              changePassword,                            "修改密码"},
  });
}

}  // namespace

void InitAccountRouter(base::http::RouterGroup& api, application::PasswordPool& passwords,
                       application::LoginLimiter& limiter) {
  Register(api, std::make_shared<SignInParts>(passwords, limiter));
}

void InitAccountRouter(base::http::RouterGroup& api) {
  auto passwords = std::make_unique<application::PasswordPool>(application::PasswordPool::Settings{});
  auto limiter = std::make_unique<application::LoginLimiter>(application::LoginLimiter::Settings{});
  auto& p = *passwords;
  auto& l = *limiter;
  Register(api, std::make_shared<SignInParts>(p, l, std::move(passwords), std::move(limiter)));
}

}  // namespace server::sys::routers
