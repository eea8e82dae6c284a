#pragma once
#include "base/http/http.hpp"

namespace base::middleware {

// Cross-origin headers on every request that passes through it; an OPTIONS request ends here
// with 204 and no body, whatever its path.
base::http::Handler Cors();

}  // namespace base::middleware
