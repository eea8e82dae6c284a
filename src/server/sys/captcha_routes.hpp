#pragma once
// Route table of the captcha group (sys/captcha).
#include <string_view>
#include <vector>

#include "base/ctx/route.hpp"
#include "base/http/http.hpp"

namespace server::sys {
class SysModule;
}

namespace server::sys::routers {

inline constexpr std::string_view kCaptchaGroup = "sys/captcha";

// The table under kCaptchaGroup (also read by the route listing).
std::vector<base::ctx::Route> CaptchaRoutes(SysModule& m);

}  // namespace server::sys::routers
