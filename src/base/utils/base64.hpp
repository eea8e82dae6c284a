#pragma once
// Standard base64 (RFC 4648 alphabet, with padding) over OpenSSL's block coder.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::utils {

std::string Base64Encode(const unsigned char* data, std::size_t n);
inline std::string Base64Encode(std::string_view bytes) {
  return Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}
// The bytes of a padded base64 text; nothing for any other text (blanks, a missing or misplaced
// '=', other characters), which OpenSSL's decoder alone would partly accept.
std::optional<std::vector<unsigned char>> Base64Decode(std::string_view text);

}  // namespace base::utils
