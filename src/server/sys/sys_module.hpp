#pragma once
// Accounts, roles, resources and sign-in: their stores, services and handlers, built in
// dependency order (members are destroyed in reverse: handlers first, stores last), and their
// route tables.
#include <vector>

#include "base/captcha/captcha.hpp"
#include "base/ctx/permission.hpp"
#include "base/ctx/route.hpp"
#include "base/mysql/pool.hpp"
#include "base/utils/background_executor.hpp"
#include "server/sys/account_codes.hpp"
#include "server/sys/account_handlers.hpp"
#include "server/sys/account_service.hpp"
#include "server/sys/account_store.hpp"
#include "server/sys/login_handlers.hpp"
#include "server/sys/login_limiter.hpp"
#include "server/sys/login_service.hpp"
#include "server/sys/password_pool.hpp"
#include "server/sys/resource_handlers.hpp"
#include "server/sys/resource_service.hpp"
#include "server/sys/resource_store.hpp"
#include "server/sys/role_handlers.hpp"
#include "server/sys/role_service.hpp"
#include "server/sys/role_store.hpp"

namespace server::sys {

// Sizes and clock of sign-in's password pool and limiter (the defaults serve; tests tighten). The
// limiter itself is built by the owner of the module (in process or shared by instances).
struct SignInTuning {
  PasswordPool::Settings passwords = {};
  LoginLimiter::Settings limiter = {};
  LoginLimiter::Now now = LoginLimiter::Clock::now;
};

class SysModule {
 public:
  struct Deps {
    base::mysql::Pool& db;
    base::ctx::PermissionCodeRegistry& permissions;
    base::captcha::AnswerStore& captchas;
    base::utils::BackgroundExecutor& background;
    SignInLimiter& limiter;
    bool captchaEnabled = true;  // captcha.enable
    std::string geoipUrl;        // geoip.url
  };
  using SignInTuning = sys::SignInTuning;
  explicit SysModule(Deps d, SignInTuning tuning = {});

  // The feature's route tables (the router registers them under /api, the route listing reads
  // them); the module must outlive the served routes.
  std::vector<base::ctx::RouteTable> Routes();
  AccountService& Accounts() { return accountService_; }
  PasswordPool& Passwords() { return passwords_; }

 private:
  AccountStore accountStore_;
  RoleStore roleStore_;
  ResourceStore resourceStore_;
  AccountCodes codes_;
  AccountService accountService_;
  RoleService roleService_;
  ResourceService resourceService_;
  PasswordPool passwords_;
  SignInService signInService_;

  AccountHandlers accountHandlers_;
  RoleHandlers roleHandlers_;
  ResourceHandlers resourceHandlers_;
  SignInHandlers signInHandlers_;
};

}  // namespace server::sys
