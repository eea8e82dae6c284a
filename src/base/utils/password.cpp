/*
 * Creates and checks stored password texts, and draws random text. New hashes are salted
 * PBKDF2-SHA256 written as scheme$iterations$salt$digest, with salt and digest in Base64; ParseKdf
 * reads that form back for VerifyPassword and NeedsUpgrade. A bare 32-digit hex text is accepted
 * as an older MD5 form, which NeedsUpgrade reports as due for replacement. Salts and random text
 * both come from RAND_bytes, and a failure there throws rather than yielding weaker output.
 */
#include "base/utils/password.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/utils/md5.hpp"
#include "base/utils/base64.hpp"

namespace base::utils {
namespace {

// In Base64 the 16 salt bytes take 24 characters and the 32 digest bytes take 44, as in
// kDummyHash.
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kDigestBytes = 32;
// Bounds on what a stored text may ask for: enough for future work factors, small enough that a
// damaged row cannot tie a worker up for minutes.
constexpr long kMaxIterations = 20'000'000;
constexpr std::size_t kMinDigestBytes = 16;
constexpr std::size_t kMaxDigestBytes = 64;


std::vector<unsigned char> Pbkdf2(std::string_view plain, const unsigned char* salt, std::size_t saltLen,
                                  int iterations, std::size_t outLen) {
  std::vector<unsigned char> out(outLen);
  if (PKCS5_PBKDF2_HMAC(plain.data(), static_cast<int>(plain.size()), salt, static_cast<int>(saltLen), iterations,
                        EVP_sha256(), static_cast<int>(outLen), out.data()) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return out;
}

struct KdfText {
  int iterations = 0;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> digest;
};

// Yields nothing unless every field is well formed, so callers can treat a result as ready for
// Pbkdf2.
std::optional<KdfText> ParseKdf(std::string_view stored) {
  std::string_view rest = stored;
  if (rest.substr(0, kPasswordHashScheme.size()) != kPasswordHashScheme) return std::nullopt;
  rest.remove_prefix(kPasswordHashScheme.size());
  if (rest.empty() || rest.front() != '$') return std::nullopt;
  rest.remove_prefix(1);

  // Cuts off the text up to the next '$' and consumes the separator. After "600000$salt$digest"
  // has gone through it twice, rest holds just the digest.
  auto next = [&rest]() -> std::optional<std::string_view> {
    auto pos = rest.find('$');
    if (pos == std::string_view::npos) return std::nullopt;
    auto part = rest.substr(0, pos);
    rest.remove_prefix(pos + 1);
    return part;
  };
  auto iterText = next();
  auto saltText = next();
  if (!iterText || !saltText) return std::nullopt;
  std::string_view digestText = rest;

  long iterations = 0;
  auto [end, ec] = std::from_chars(iterText->data(), iterText->data() + iterText->size(), iterations);
  // Comparing end with the end of the field rejects trailing characters such as "600000x". The
  // upper bound also keeps the later cast to int lossless.
  if (ec != std::errc() || end != iterText->data() + iterText->size() || iterations < 1 ||
      iterations > kMaxIterations) {
    return std::nullopt;
  }
  auto salt = Base64Decode(*saltText);
  auto digest = Base64Decode(digestText);
  if (!salt || !digest || digest->size() < kMinDigestBytes || digest->size() > kMaxDigestBytes) {
    return std::nullopt;
  }
  return KdfText{static_cast<int>(iterations), std::move(*salt), std::move(*digest)};
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A fixed KDF text of random bytes that nobody knows, at the current work factor.
constexpr std::string_view kDummyHash =
    "pbkdf2-sha256$600000$jn+TzsOABbaFekM8peruHQ==$jhLSWtuZb3t4EVYzmIYpHVhH2d3qtJq3EWfr+qDF8J8=";

}  // namespace

std::string HashPassword(std::string_view plain) { return HashPassword(plain, kPasswordHashIterations); }

std::string HashPassword(std::string_view plain, int iterations) {
  // The same range that ParseKdf accepts, so a text produced here is not refused later for its
  // count.
  if (iterations < 1 || iterations > kMaxIterations) throw std::invalid_argument("PBKDF2 iteration count out of range");
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("random source failed");
  auto digest = Pbkdf2(plain, salt, sizeof salt, iterations, kDigestBytes);
  std::string out(kPasswordHashScheme);
  out += '$';
  out += std::to_string(iterations);
  out += '$';
  out += Base64Encode(salt, sizeof salt);
  out += '$';
  out += Base64Encode(digest.data(), digest.size());
  return out;
}

// Judges the shape alone. A KDF text contains '$', so it cannot match.
bool IsLegacyMd5(std::string_view stored) {
  if (stored.size() != 32) return false;
  for (char c : stored) {
    if (!IsHex(c)) return false;
  }
  return true;
}

bool VerifyPassword(std::string_view stored, std::string_view plain) {
  if (auto kdf = ParseKdf(stored)) {
    // Deriving as many bytes as the stored digest holds gives both buffers equal length, which the
    // comparison below relies on. CRYPTO_memcmp takes the same time wherever the first difference
    // lies.
    auto computed = Pbkdf2(plain, kdf->salt.data(), kdf->salt.size(), kdf->iterations, kdf->digest.size());
    return CRYPTO_memcmp(computed.data(), kdf->digest.data(), computed.size()) == 0;
  }
  if (IsLegacyMd5(stored)) {
    std::string expected(stored);
    // Md5 returns lower-case digits, so a digest stored in upper case must be folded before the
    // byte comparison.
    for (char& c : expected) c = Lower(c);
    std::string computed = Md5(plain);
    return CRYPTO_memcmp(computed.data(), expected.data(), computed.size()) == 0;
  }
  return false;
}

// Spends the work of a real check, 600000 iterations, and discards the outcome, so even a matching
// password gives false.
bool VerifyPasswordDummy(std::string_view plain) {
  (void)VerifyPassword(kDummyHash, plain);
  return false;
}

// Text in neither known form gives false, just like a hash already at or above the current count.
bool NeedsUpgrade(std::string_view stored) {
  if (IsLegacyMd5(stored)) return true;
  auto kdf = ParseKdf(stored);
  return kdf && kdf->iterations < kPasswordHashIterations;
}

std::string RandomText(std::string_view alphabet, std::size_t n) {
  if (alphabet.empty() || alphabet.size() > 256) throw std::invalid_argument("alphabet must hold 1 to 256 characters");
  // Accept only bytes below the largest multiple of the alphabet size, so every character is
  // equally likely.
  const unsigned limit = 256u - (256u % alphabet.size());
  std::string out;
  out.reserve(n);
  unsigned char buf[64];
  while (out.size() < n) {
    if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("random source failed");
    for (unsigned char b : buf) {
      // With 62 characters the limit is 256 - 8 = 248, so bytes 248 to 255 are dropped; keeping
      // them would favour the first 8 characters.
      if (b >= limit) continue;
      out.push_back(alphabet[b % alphabet.size()]);
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string RandomPassword(std::size_t length) { return RandomText(kPasswordAlphabet, length); }

}  // namespace base::utils
