#include "server/sys/captcha_routes.hpp"

#include "server/sys/sys_module.hpp"

namespace server::sys::routers {

std::vector<base::ctx::Route> CaptchaRoutes(SysModule& m) {
  return {
      //  method  path  handler                 log  code  token
      {"GET", "", base::ctx::Bind(m.CaptchaApi(), &apis::Captcha::GenerateCaptcha), "", "", base::ctx::NoToken},
  };
}

void InitCaptchaRouter(base::http::RouterGroup& api, SysModule& m) {
  auto g = api.Group(kCaptchaGroup);
  base::ctx::RegisterRoutes(g, CaptchaRoutes(m));
}

}  // namespace server::sys::routers
