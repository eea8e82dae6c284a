#pragma once
// What a service call answered: nothing for success, else the business error's message. Anything
// else escapes, failing the test: over HTTP it would be a server error.
#include <optional>
#include <string>

#include "base/biz/biz_error.hpp"

namespace quillon_test {

template <class F>
std::optional<std::string> BizOutcome(F f) {
  try {
    f();
    return std::nullopt;
  } catch (const base::biz::BizError& e) {
    return e.Error();
  }
}

}  // namespace quillon_test
