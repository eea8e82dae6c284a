#pragma once
// Start-up failures: a raised message that main prints as it is, not a failure of a request.
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/utils/sprintf.hpp"

namespace base::utils {

// "A plain text failure": a start-up check that failed, its message meant for the operator.
class PlainTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raises PlainTextError(msg) when a start-up requirement does not hold. Not for requests: those
// raise the kinds of biz/errors.hpp. The message keeps the %-placeholders of the configuration
// checks that still call it (utils::Sprintf); new checks format with fmt and throw themselves.
template <class... A>
void Require(bool condition, std::string_view msg, const A&... args) {
  if (condition) return;
  if constexpr (sizeof...(A) == 0) {
    throw PlainTextError(std::string(msg));
  } else {
    throw PlainTextError(Sprintf(msg, args...));
  }
}

}  // namespace base::utils
