#pragma once
// Protection at rest of the credentials the console stores for others (machine, database and
// Redis passwords): AES-256-GCM with a random 12-byte nonce, kept as a self-describing text
//
//   enc:v1:<base64 of nonce(12) | ciphertext | tag(16)>
//
// A stored text without the prefix is a row written before protection existed: Open gives it back
// as it is, so old rows keep working and are sealed when next saved.
//
//   auto [box, derived] = base::utils::MakeSecretBox(config);   // in main, once
//   if (derived) log.Warn("crypto.key is not set: ...");
//   row.password = box.Seal(form.password);  ...  ssh.password = box.Open(row.password);
#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace base::config {
struct Config;
}

namespace base::utils {

// A bad key, a damaged text or a wrong key. The text never holds the secret, the key or the
// stored value.
class SecretError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SecretBox {
 public:
  static constexpr std::size_t kKeyBytes = 32;
  static constexpr std::size_t kNonceBytes = 12;
  static constexpr std::size_t kTagBytes = 16;
  static constexpr std::string_view kPrefix = "enc:v1:";
  using Key = std::array<unsigned char, kKeyBytes>;

  explicit SecretBox(const Key& key) : key_(key) {}
  SecretBox(const SecretBox&) = default;
  SecretBox& operator=(const SecretBox&) = default;
  ~SecretBox();  // wipes the key

  // From the setting `crypto.key`: standard base64 (with padding) of exactly 32 bytes.
  // Throws SecretError otherwise.
  [[nodiscard]] static SecretBox FromBase64Key(std::string_view text);
  // A key derived from another secret (`jwt.key`) with HKDF-SHA256 and a fixed label, for
  // installations without `crypto.key`. The same secret always gives the same key. Throws
  // SecretError for an empty secret.
  [[nodiscard]] static SecretBox DerivedFrom(std::string_view secret);

  // A new sealed text of `plain`, different each time (fresh nonce). Throws SecretError only
  // when the random source or the cipher fails.
  [[nodiscard]] std::string Seal(std::string_view plain) const;
  // The clear text of a sealed text; a text without the prefix is returned unchanged. Throws
  // SecretError when the text is damaged or was sealed with another key.
  [[nodiscard]] std::string Open(std::string_view stored) const;
  // Whether `stored` carries the prefix of a sealed text.
  [[nodiscard]] static bool IsSealed(std::string_view stored);

 private:
  Key key_;
};

struct SecretBoxSetup {
  SecretBox box;
  bool derived = false;  // no crypto.key: the key came from jwt.key, and start-up should warn
};

// `bytes` bytes derived from `secret` with HKDF-SHA256, `label` as its info: each use of one
// secret takes a label of its own, so its keys say nothing of each other. Throws SecretError for
// an empty secret or when HKDF fails.
[[nodiscard]] std::string DeriveKey(std::string_view secret, std::string_view label, std::size_t bytes = 32);

// `crypto.key` when set (it must then be valid), otherwise a key derived from `jwt.key`.
// Throws SecretError for a malformed crypto.key, or when neither is set.
[[nodiscard]] SecretBoxSetup MakeSecretBox(std::string_view cryptoKey, std::string_view jwtKey);
// The same from the loaded settings (crypto.key, jwt.key).
[[nodiscard]] SecretBoxSetup MakeSecretBox(const config::Config& config);

}  // namespace base::utils
