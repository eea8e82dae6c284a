#pragma once
// MD5 digests (the legacy password form and other non-secret fingerprints) and the hexadecimal
// text that digests are written as.
#include <string>
#include <string_view>

namespace base::utils {

// The MD5 digest of the bytes as 32 lower-case hexadecimal characters.
std::string Md5(std::string_view data);

// The bytes as lower-case hexadecimal, two characters each (digests, MACs, random ids).
std::string Hex(std::string_view bytes);

}  // namespace base::utils
