#pragma once
// Account password storage. New passwords are kept as a salted, slow PBKDF2-HMAC-SHA256 digest in
// a self-describing text:
//
//   pbkdf2-sha256$<iterations>$<base64 salt>$<base64 digest>      (about 90 characters)
//
// Rows written before that form hold the bare 32-hex MD5 of the password; they are still accepted
// and should be rewritten (NeedsUpgrade) once the user has signed in with them.
#include <cstddef>
#include <string>
#include <string_view>

namespace base::utils {

inline constexpr std::string_view kPasswordHashScheme = "pbkdf2-sha256";
inline constexpr int kPasswordHashIterations = 600000;

// A new salted digest of `plain` in the form above. Throws std::runtime_error when the random
// source or the KDF fails.
std::string HashPassword(std::string_view plain);
// The same with a chosen work factor (tests and future migrations).
std::string HashPassword(std::string_view plain, int iterations);

// True when `plain` matches `stored` (the KDF form or a legacy MD5 digest). The digest comparison
// runs in constant time; malformed stored texts never match.
bool VerifyPassword(std::string_view stored, std::string_view plain);

// Spends the same work as verifying against a real KDF row and answers false. Used when no
// account has the typed user name, so that case is not told apart by its timing.
bool VerifyPasswordDummy(std::string_view plain);

// True for a legacy MD5 row, or a KDF row with fewer iterations than the current setting.
bool NeedsUpgrade(std::string_view stored);

// True for a 32-hex MD5 digest (the legacy form).
bool IsLegacyMd5(std::string_view stored);

// `n` characters chosen uniformly from `alphabet` (at most 256 distinct characters) with the
// cryptographic random source; bytes that would bias the choice are drawn again.
// Throws std::runtime_error when the random source fails.
std::string RandomText(std::string_view alphabet, std::size_t n);

// Characters of generated passwords: letters and digits without look-alikes (0/O, 1/l/I).
inline constexpr std::string_view kPasswordAlphabet =
    "23456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// A random password from kPasswordAlphabet.
std::string RandomPassword(std::size_t length = 20);

}  // namespace base::utils
