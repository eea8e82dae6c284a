/*
 * Converts bytes to padded base64 and back through OpenSSL's block functions, with a strict check
 * of the text before decoding.
 */
#include "base/utils/base64.hpp"

#include <openssl/evp.h>

#include <climits>

namespace base::utils {

std::string Base64Encode(const unsigned char* data, std::size_t n) {
  // Three bytes, or a shorter last group, give four characters: 4 bytes give 8. The NUL that
  // EVP_EncodeBlock adds lands on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::optional<std::vector<unsigned char>> Base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > INT_MAX) return std::nullopt;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=' && i + 2 >= text.size()) ++pad;
    else if (!alpha || pad) return std::nullopt;  // padding only at the very end
  }
  std::vector<unsigned char> out(text.size() / 4 * 3);
  int len = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
  if (len < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "QUI=" decodes to 3, less 1 pad leaves 2.
  out.resize(static_cast<std::size_t>(len) - pad);
  return out;
}

}  // namespace base::utils
