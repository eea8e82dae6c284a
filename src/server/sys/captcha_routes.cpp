#include "server/sys/captcha_routes.hpp"

#include "server/sys/sys_module.hpp"

namespace server::sys::routers {

std::vector<base::ctx::Route> CaptchaRoutes(SysModule& m) {
  return {
      //  method  path  handler                 log  code  token
      {"GET", "", base::ctx::Bind(m.CaptchaApi(), &apis::Captcha::GenerateCaptcha), "", "", base::ctx::NoToken},
  };
}


}  // namespace server::sys::routers
