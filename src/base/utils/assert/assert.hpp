#pragma once
// Start-up assertions. They raise a plain text failure, not a business error.
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/utils/sprintf.hpp"

namespace base::utils {

// "A plain text failure": a raised message that is neither a business error nor another error.
class PlainTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace base::utils

namespace base::utils::asserts {

template <class... A>
void IsTrue(bool condition, std::string_view msg, const A&... args) {
  if (condition) return;
  if constexpr (sizeof...(A) == 0) {
    throw PlainTextError(std::string(msg));
  } else {
    throw PlainTextError(Sprintf(msg, args...));
  }
}

}  // namespace base::utils::asserts
