/*
 * Registers a single route, GET on sys/captcha itself, with log and code written out empty so that
 * NoToken lands in the last column.
 */
#include "server/sys/routers/captcha_router.hpp"

#include "base/ctx/route.hpp"
#include "server/sys/sys_module.hpp"

namespace server::sys::routers {

void InitCaptchaRouter(base::http::RouterGroup& api, SysModule& m) {
  auto g = api.Group("sys/captcha");
  base::ctx::RegisterRoutes(g, {
      //  method  path  handler                 log  code  token
      {"GET", "", base::ctx::Bind(m.CaptchaApi(), &apis::Captcha::GenerateCaptcha), "", "", base::ctx::NoToken},
  });
}

}  // namespace server::sys::routers
