/*
 * Digests bytes with OpenSSL's one-shot EVP call and hands Hex only the len bytes written, not the
 * whole buffer.
 */
#include "base/utils/md5.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace base::utils {

std::string Md5(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("md5 digest failed");
  }
  return Hex(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so the byte 0xAF gives indexes 10 and 15, hence "af"; a negative char would index
  // before the table.
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

}  // namespace base::utils
