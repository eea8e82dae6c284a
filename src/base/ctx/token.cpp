/*
 * Builds and checks HS256 web tokens, and holds the signing key and lifetime both directions
 * share. Creation joins the encoded header and claims with a dot, signs that text and appends the
 * encoded signature. Parsing runs the other way and stops at the first failed check: shape,
 * header, signature, then claims, so no claim is read from a text whose signature did not match.
 * The settings must be made first, since with an empty key creation throws and parsing refuses.
 * Each thread keeps its own keyed MAC context, so signing needs no lock.
 */
#include "base/ctx/token.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/biz/errors.hpp"
#include "base/global/global.hpp"
#include "base/utils/md5.hpp"

namespace base::ctx {

namespace {

struct TokenSettings {
  std::string key;
  std::uint64_t expireMinutes = 0;
};

TokenSettings& settings() {
  static TokenSettings s;
  return s;
}

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Leaves Account empty, which makes the result convert to false; the reason travels in Err.
ParsedToken Refuse(std::string why) { return ParsedToken{std::nullopt, std::move(why)}; }

// A NumericDate: an integer, or a number with a fraction (truncated).
std::optional<std::int64_t> NumericDate(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    // A larger value would turn negative in the cast and read as a date long past.
    if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v.get_uint64());
  }
  if (v.is_double()) {
    double d = v.get_double();
    // The bound 9e18 lies just under 2^63 (about 9.22e18), so the cast below stays in range;
    // casting a double that does not fit is undefined.
    if (!std::isfinite(d) || d > 9e18 || d < -9e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// A non-negative integer id; numbers written with a fraction are accepted only when whole.
std::optional<std::uint64_t> AccountId(const boost::json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64()) {
    if (v.get_int64() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v.get_int64());
  }
  if (v.is_double()) {
    double d = v.get_double();
    // 18446744073709551616.0 is 2^64, the first double too large for the result. So 7.0 gives 7,
    // while 7.5, -1.0 and 2^64 itself are refused.
    if (!std::isfinite(d) || d < 0 || d >= 18446744073709551616.0 || std::floor(d) != d) return std::nullopt;
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

// Gives nullopt for bad base64url, for bad JSON (trailing text included) and for JSON that is not
// an object, so callers may look up members at once.
std::optional<boost::json::object> DecodeJsonObject(std::string_view part) {
  auto bytes = token_detail::Base64UrlDecode(part);
  if (!bytes) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*bytes, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

}  // namespace

void SetTokenSettings(std::string key, std::uint64_t expireMinutes) {
  settings().key = std::move(key);
  settings().expireMinutes = expireMinutes;
}

std::uint64_t TokenExpireMinutes() { return settings().expireMinutes; }

namespace token_detail {

std::string Base64UrlEncode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  // Three bytes make 24 bits, written as four 6-bit characters: "Man" becomes "TWFu". The test
  // adds to i rather than subtracting from the size, which would wrap round on an empty input.
  for (; i + 2 < in.size(); i += 3) {
    std::uint32_t n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // The tail is written without '=' padding: one byte left gives two characters ("M" becomes
  // "TQ"), two bytes left give three ("Ma" becomes "TWE").
  if (i + 1 == in.size()) {
    std::uint32_t n = b(i) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (i + 2 == in.size()) {
    std::uint32_t n = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view in) {
  // A single character left over carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) return std::nullopt;
    // Bits already written out are not masked off; they move up and drop off the top of the
    // unsigned value, and only the low `bits` bits are still pending.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // For "TQ", T is 19 and Q is 16, so acc is 19 * 64 + 16 = 1232 with 12 bits. Shifting by 4
    // gives 77, 'M', and the 4 bits left are zero. "TR" would leave 1 there and is refused below.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so that each token has exactly one spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

namespace {

// A keyed HMAC-SHA256 context per thread. OpenSSL's one-shot HMAC() looks the algorithm up and
// sets the key anew on every call, which is most of a token check's cost; a context re-initialised
// with the key it already holds skips both.
struct KeyedMac {
  std::string key;
  EVP_MAC_CTX* ctx = nullptr;
  ~KeyedMac() { EVP_MAC_CTX_free(ctx); }
};

EVP_MAC* HmacAlgorithm() {
  // Fetched once and kept for the life of the process; null when the fetch failed, which
  // HmacSha256 checks before using it.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

}  // namespace

std::string HmacSha256(std::string_view key, std::string_view data) {
  thread_local KeyedMac km;
  bool ok;
  if (km.ctx && km.key == key) {
    // A null key tells OpenSSL to keep the key already set and only start a new message.
    ok = EVP_MAC_init(km.ctx, nullptr, 0, nullptr) == 1;
  } else {
    EVP_MAC_CTX_free(km.ctx);
    km.ctx = HmacAlgorithm() ? EVP_MAC_CTX_new(HmacAlgorithm()) : nullptr;
    // Forget the old key before setting the new one, so that a failure below cannot leave a key
    // recorded that the context does not hold.
    km.key.clear();
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    // An empty key is legal for HMAC, but OpenSSL wants a non-null pointer for it.
    static const unsigned char kNoKey = 0;
    const auto* k = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
    ok = km.ctx && EVP_MAC_init(km.ctx, k, key.size(), params) == 1;
    if (ok) km.key.assign(key);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  ok = ok && EVP_MAC_update(km.ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
       EVP_MAC_final(km.ctx, out, &len, sizeof out) == 1;
  // Failure is reported as an empty string, so callers must check for the full 32 bytes before
  // using the result.
  if (!ok) {
    EVP_MAC_CTX_free(km.ctx);  // start afresh next time
    km.ctx = nullptr;
    km.key.clear();
    return {};
  }
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace token_detail

std::string CreateTokenAt(std::uint64_t userId, std::string_view username, std::int64_t nowUnix,
                          bool mustChangePassword) {
  const TokenSettings& s = settings();
  std::optional<std::string> err;
  std::string token;
  if (s.key.empty()) {
    err = "no signing key configured";
  } else {
    boost::json::object claims;
    // The lifetime is in minutes, exp in seconds: 30 minutes from 1000 gives 2800.
    claims.emplace("exp", nowUnix + static_cast<std::int64_t>(s.expireMinutes) * 60);
    claims.emplace("id", userId);
    claims.emplace("username", username);
    // Left out when false; ParseTokenAt reads a missing claim as false.
    if (mustChangePassword) claims.emplace("mustChangePassword", true);
    // Its own id, so two sign-ins of one account within a second get different tokens and a
    // sign-out ends only the session it was sent from.
    unsigned char id[12];
    // The steps below still run after a failure here, but with err set the function throws at its
    // end and the token is not returned.
    if (RAND_bytes(id, sizeof id) != 1) err = "no random bytes for the token id";
    claims.emplace("jti", token_detail::Base64UrlEncode(std::string_view(reinterpret_cast<char*>(id), sizeof id)));
    token = token_detail::Base64UrlEncode(kHeader);
    token += '.';
    token += token_detail::Base64UrlEncode(boost::json::serialize(claims));
    // The signature covers the encoded text "header.claims", not the raw JSON, so the checker can
    // verify the bytes exactly as received.
    std::string mac = token_detail::HmacSha256(s.key, token);
    if (mac.size() != 32) {
      err = "HMAC-SHA256 failed";
    } else {
      token += '.';
      token += token_detail::Base64UrlEncode(mac);
    }
  }
  if (err) {
    global::Log().Error(fmt::format("token创建失败: {}", *err));
    throw biz::Unavailable("token创建失败");
  }
  return token;
}

std::string CreateToken(std::uint64_t userId, std::string_view username, bool mustChangePassword) {
  return CreateTokenAt(userId, username, NowUnix(), mustChangePassword);
}

ParsedToken ParseTokenAt(std::string_view token, std::int64_t now) {
  if (token.empty()) return Refuse("token error");
  const TokenSettings& s = settings();
  // HMAC works with an empty key too, so without this test anyone could compute a matching
  // signature.
  if (s.key.empty()) return Refuse("no signing key configured");

  auto dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return Refuse("token is malformed");
  auto dot2 = token.find('.', dot1 + 1);
  // Exactly two dots are allowed: header, claims, signature.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return Refuse("token is malformed");
  std::string_view headerPart = token.substr(0, dot1);
  std::string_view signingInput = token.substr(0, dot2);
  std::string_view sigPart = token.substr(dot2 + 1);

  // The algorithm is fixed by us, not chosen by the token: anything but HS256 is refused before
  // the signature is even looked at.
  auto header = DecodeJsonObject(headerPart);
  if (!header) return Refuse("token header is malformed");
  const boost::json::value* alg = header->if_contains("alg");
  if (!alg || !alg->is_string() || alg->get_string() != "HS256") return Refuse("signing method is not HS256");

  auto sig = token_detail::Base64UrlDecode(sigPart);
  std::string mac = token_detail::HmacSha256(s.key, signingInput);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much
  // of a guess was right. It reads 32 bytes from both sides, hence the size tests before it.
  if (!sig || sig->size() != 32 || mac.size() != 32 || CRYPTO_memcmp(sig->data(), mac.data(), 32) != 0)
    return Refuse("signature is invalid");

  auto claims = DecodeJsonObject(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!claims) return Refuse("token claims are malformed");

  const boost::json::value* exp = claims->if_contains("exp");
  if (!exp) return Refuse("token has no expiry");
  auto expAt = NumericDate(*exp);
  if (!expAt) return Refuse("token expiry is not a number");
  // The second of expiry itself still counts: with exp 2800, a check at 2800 passes and one at
  // 2801 is refused.
  if (now > *expAt) return Refuse("token is expired");
  // nbf and iat may be absent, but one that is present and unreadable refuses the token rather
  // than being ignored.
  if (const auto* nbf = claims->if_contains("nbf")) {
    auto at = NumericDate(*nbf);
    if (!at) return Refuse("token nbf is not a number");
    if (now < *at) return Refuse("token is not valid yet");
  }
  if (const auto* iat = claims->if_contains("iat")) {
    auto at = NumericDate(*iat);
    if (!at) return Refuse("token iat is not a number");
    if (now < *at) return Refuse("token used before issued");
  }

  const boost::json::value* id = claims->if_contains("id");
  const boost::json::value* username = claims->if_contains("username");
  std::optional<std::uint64_t> accountId = id ? AccountId(*id) : std::nullopt;
  if (!accountId || !username || !username->is_string()) return Refuse("token claims have the wrong types");
  const boost::json::value* mustChange = claims->if_contains("mustChangePassword");
  if (mustChange && !mustChange->is_bool()) return Refuse("token claims have the wrong types");
  return ParsedToken{model::LoginAccount{*accountId, std::string(username->get_string())}, {}, *expAt,
                     mustChange && mustChange->get_bool()};
}

ParsedToken ParseToken(std::string_view token) { return ParseTokenAt(token, NowUnix()); }

std::int64_t IssuedAt(const ParsedToken& token) {
  // Undoes the sum in CreateTokenAt: 2800 less 30 minutes gives 1000. This holds only for tokens
  // made with the lifetime now configured.
  return token.ExpiresAt - static_cast<std::int64_t>(settings().expireMinutes) * 60;
}

std::string TokenDigest(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != 32)
    throw std::runtime_error("SHA-256 failed");
  return utils::Hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

}  // namespace base::ctx
