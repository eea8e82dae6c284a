/*
 * Builds a handler that sets the cross-origin headers, then either answers the request itself or
 * passes it on.
 */
#include "base/middleware/cors.hpp"

namespace base::middleware {

base::http::Handler Cors() {
  return [](base::http::Context& c) {
    c.SetHeader("Access-Control-Allow-Origin", "*");
    c.SetHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE, UPDATE");
    c.SetHeader("Access-Control-Allow-Headers", "*");
    c.SetHeader("Access-Control-Expose-Headers",
                "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Cache-Control, "
                "Content-Language, Content-Type");
    c.SetHeader("Access-Control-Allow-Credentials", "true");
    // Tested after the headers are set, so the 204 carries them too: browsers read them from the
    // preflight answer.
    if (c.Req().Method() == "OPTIONS") {
      c.AbortWithStatus(204);
      return;
    }
    c.Next();
  };
}

}  // namespace base::middleware
