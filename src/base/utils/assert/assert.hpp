#pragma once
// Start-up failures: a raised message that main prints as it is, not a failure of a request.
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace base::utils {

// "A plain text failure": a start-up check that failed, its message meant for the operator.
class PlainTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raises PlainTextError with the fmt-formatted message when a start-up requirement does not
// hold. Not for requests: those raise the kinds of biz/errors.hpp. The message is only
// formatted on failure; the arguments are evaluated either way.
template <class... A>
void Require(bool condition, fmt::format_string<A...> msg, A&&... args) {
  if (condition) return;
  throw PlainTextError(fmt::format(msg, std::forward<A>(args)...));
}

}  // namespace base::utils
