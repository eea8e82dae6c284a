#pragma once
// Route table of the account group (sys/accounts), sign-in and changing one's password included.
#include "base/http/http.hpp"

namespace server::sys::application {
class LoginLimiter;
class PasswordPool;
}  // namespace server::sys::application

namespace server::sys::routers {

// Sign-in and password changes run their password work on `passwords`, and sign-in counts its
// failures in `limiter`; both must outlive the served routes.
void InitAccountRouter(base::http::RouterGroup& api, application::PasswordPool& passwords,
                       application::LoginLimiter& limiter);

// The same with a password pool and a sign-in limiter of the default settings made here and
// owned by the routes (so they end, threads joined, with the engine that holds the routes).
void InitAccountRouter(base::http::RouterGroup& api);

}  // namespace server::sys::routers
