#include "server/sys/sys_module.hpp"

#include "server/sys/account_routes.hpp"
#include "server/sys/account_store.hpp"
#include "server/sys/captcha_routes.hpp"
#include "server/sys/resource_routes.hpp"
#include "server/sys/resource_store.hpp"
#include "server/sys/role_routes.hpp"
#include "server/sys/role_store.hpp"

namespace server::sys {

namespace persistence = infrastructure::persistence;

SysModule::SysModule(Deps d, SignInTuning tuning)
    : accounts_(persistence::NewAccountRepo(d.db)),
      roles_(persistence::NewRoleRepo(d.db)),
      resources_(persistence::NewResourceRepo(d.db)),
      codes_(d.db, *resources_, d.permissions),
      accountApp_(application::NewAccountApp(d.db, *accounts_, d.permissions, codes_)),
      roleApp_(application::NewRoleApp(d.db, *roles_, codes_)),
      resourceApp_(application::NewResourceApp(d.db, *resources_, codes_)),
      passwords_(tuning.passwords),
      accountApi_(*accountApp_, *resourceApp_, *roleApp_),
      roleApi_(*roleApp_, *resourceApp_),
      resourceApi_(*resourceApp_),
      signInApi_(apis::SignIn::Deps{d.db, *accountApp_, *resourceApp_, passwords_, d.limiter, d.permissions, d.captchas,
                                    d.background, codes_, d.captchaEnabled, d.geoipUrl}),
      passwordApi_(d.db, *accountApp_, passwords_, d.permissions),
      captchaApi_(d.captchas) {}

SysModule::~SysModule() = default;

std::vector<base::ctx::RouteTable> SysModule::Routes() {
  return {{routers::kCaptchaGroup, routers::CaptchaRoutes(*this)},
          {routers::kAccountGroup, routers::AccountRoutes(*this)},
          {routers::kResourceGroup, routers::ResourceRoutes(*this)},
          {routers::kRoleGroup, routers::RoleRoutes(*this)}};
}

}  // namespace server::sys
