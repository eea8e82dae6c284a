#pragma once
// Signed tokens: HS256 JSON Web Tokens in compact form, with the claims id, username and exp, and
// mustChangePassword (true) in a token of an account that has still to replace the password it was
// given. Verification accepts only the header alg "HS256" (never "none" or another algorithm),
// needs an exp in the future, and honours nbf and iat when present.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/model/login_account.hpp"

namespace base::ctx {

// The key bytes (jwt.key) and the lifetime in minutes (jwt.expire-time). Set once at start-up,
// before serving; read without locks afterwards.
void SetTokenSettings(std::string key, std::uint64_t expireMinutes);
std::uint64_t TokenExpireMinutes();

// Signed token for the account, valid for the configured lifetime. Raises "token创建失败" (the
// cause logged) when it cannot be signed, for example before the settings are made.
std::string CreateToken(std::uint64_t userId, std::string_view username, bool mustChangePassword = false);

// The outcome of ParseToken: the account, or why the token was refused.
struct ParsedToken {
  std::optional<model::LoginAccount> Account;
  std::string Err;  // empty when Account is set
  std::int64_t ExpiresAt = 0;  // exp, Unix seconds, when Account is set
  bool MustChangePassword = false;  // the claim, when Account is set
  explicit operator bool() const { return Account.has_value(); }
};

// An empty text is refused with "token error".
ParsedToken ParseToken(std::string_view token);

// When an accepted token was issued, Unix seconds: its expiry less the configured lifetime (the
// tokens made here carry no iat).
std::int64_t IssuedAt(const ParsedToken& token);

// The same at a given instant (Unix seconds), for tests and tools.
std::string CreateTokenAt(std::uint64_t userId, std::string_view username, std::int64_t nowUnix,
                          bool mustChangePassword = false);
ParsedToken ParseTokenAt(std::string_view token, std::int64_t nowUnix);

// SHA-256 of the token text as 64 lower-case hexadecimal characters: how a signed-out token is
// known again without the token itself being kept anywhere.
std::string TokenDigest(std::string_view token);

namespace token_detail {
std::string Base64UrlEncode(std::string_view bytes);
// nullopt on characters outside the alphabet, padding or a bad length.
std::optional<std::string> Base64UrlDecode(std::string_view text);
std::string HmacSha256(std::string_view key, std::string_view data);
}  // namespace token_detail

}  // namespace base::ctx
