#pragma once
// MD5 digests: the legacy password form and other non-secret fingerprints.
#include <string>
#include <string_view>

namespace base::utils {

// The MD5 digest of the bytes as 32 lower-case hexadecimal characters.
std::string Md5(std::string_view data);

}  // namespace base::utils
