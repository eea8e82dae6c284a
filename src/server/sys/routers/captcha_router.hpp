#pragma once
// Route table of the captcha group (sys/captcha).
#include "base/http/http.hpp"

namespace server::sys::routers {

void InitCaptchaRouter(base::http::RouterGroup& api);

}  // namespace server::sys::routers
