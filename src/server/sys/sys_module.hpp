#pragma once
// Accounts, roles, resources and sign-in: their long-lived parts, built in dependency order
// (members are destroyed in reverse: handlers first, repositories last).
#include <memory>
#include <vector>

#include "base/ctx/route.hpp"
#include "base/captcha/captcha.hpp"
#include "base/ctx/permission.hpp"
#include "base/mysql/pool.hpp"
#include "base/utils/background_executor.hpp"
#include "server/sys/account_handlers.hpp"
#include "server/sys/captcha_handlers.hpp"
#include "server/sys/login_handlers.hpp"
#include "server/sys/password_handlers.hpp"
#include "server/sys/resource_handlers.hpp"
#include "server/sys/role_handlers.hpp"
#include "server/sys/account_service.hpp"
#include "server/sys/account_codes.hpp"
#include "server/sys/login_limiter.hpp"
#include "server/sys/password_pool.hpp"
#include "server/sys/resource_service.hpp"
#include "server/sys/role_service.hpp"

namespace server::sys {

// Sizes and clock of sign-in's password pool and limiter (the defaults serve; tests tighten). The
// limiter itself is built by the owner of the module (in process or shared by instances).
struct SignInTuning {
  application::PasswordPool::Settings passwords = {};
  application::LoginLimiter::Settings limiter = {};
  application::LoginLimiter::Now now = application::LoginLimiter::Clock::now;
};

class SysModule {
 public:
  struct Deps {
    base::mysql::Pool& db;
    base::ctx::PermissionCodeRegistry& permissions;
    base::captcha::AnswerStore& captchas;
    base::utils::BackgroundExecutor& background;
    application::SignInLimiter& limiter;
    bool captchaEnabled = true;  // captcha.enable
    std::string geoipUrl;        // geoip.url
  };
  using SignInTuning = sys::SignInTuning;
  explicit SysModule(Deps d, SignInTuning tuning = {});
  ~SysModule();

  // The feature's route tables (the router registers them under /api); the module must outlive
  // the served routes.
  std::vector<base::ctx::RouteTable> Routes();
  application::Account& AccountApp() { return *accountApp_; }
  application::Role& RoleApp() { return *roleApp_; }
  application::Resource& ResourceApp() { return *resourceApp_; }
  application::PasswordPool& Passwords() { return passwords_; }

  apis::Account& AccountApi() { return accountApi_; }
  apis::Role& RoleApi() { return roleApi_; }
  apis::Resource& ResourceApi() { return resourceApi_; }
  apis::SignIn& SignInApi() { return signInApi_; }
  apis::Password& PasswordApi() { return passwordApi_; }
  apis::Captcha& CaptchaApi() { return captchaApi_; }

 private:
  std::unique_ptr<domain::repository::Account> accounts_;
  std::unique_ptr<domain::repository::Role> roles_;
  std::unique_ptr<domain::repository::Resource> resources_;
  application::AccountCodes codes_;
  std::unique_ptr<application::Account> accountApp_;
  std::unique_ptr<application::Role> roleApp_;
  std::unique_ptr<application::Resource> resourceApp_;
  application::PasswordPool passwords_;

  apis::Account accountApi_;
  apis::Role roleApi_;
  apis::Resource resourceApi_;
  apis::SignIn signInApi_;
  apis::Password passwordApi_;
  apis::Captcha captchaApi_;
};

}  // namespace server::sys
