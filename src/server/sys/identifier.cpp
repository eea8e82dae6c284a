#include "server/sys/identifier.hpp"

#include <string>

#include "base/webx/webx.hpp"

namespace server::sys {

bool HasControlChar(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

void RaiseControlChar(std::string_view record, std::string_view field) {
  base::webx::detail::RaiseBinding(
      base::webx::detail::ValidationLine(std::string(record) + "." + std::string(field), field, kNoControlTag));
}

}  // namespace server::sys
