#pragma once
// Route table of the captcha group (sys/captcha).
#include "base/http/http.hpp"

namespace server::sys {
class SysModule;
}

namespace server::sys::routers {

void InitCaptchaRouter(base::http::RouterGroup& api, SysModule& m);

}  // namespace server::sys::routers
