#include "server/sys/routers/captcha_router.hpp"

#include "base/ctx/route.hpp"
#include "server/sys/apis/captcha_api.hpp"

namespace server::sys::routers {

void InitCaptchaRouter(base::http::RouterGroup& api) {
  auto g = api.Group("sys/captcha");
  base::ctx::RegisterRoutes(g, {
      //  method  path  handler                 log  code  token
      {"GET", "", apis::GenerateCaptcha, "", "", base::ctx::NoToken},
  });
}

}  // namespace server::sys::routers
