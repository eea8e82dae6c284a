/*
 * Encrypts credentials for storage with AES-256-GCM and decrypts them again. MakeSecretBox picks
 * the key: the configured base64 one, or else one that HKDF derives from the JWT secret; the box
 * holds it for Seal and Open until its destructor wipes it. A sealed text is kPrefix followed by
 * the base64 of nonce, ciphertext and tag, while Open returns a text without that prefix
 * unchanged.
 */
#include "base/utils/secret.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include "base/config/config.hpp"
#include "base/utils/base64.hpp"

namespace base::utils {
namespace {

// Changing this label changes every derived key and orphans what was sealed with it.
constexpr std::string_view kDeriveLabel = "quillon stored-credential key v1";

const char kDamaged[] = "stored credential is damaged and cannot be decrypted";
const char kWrongKey[] =
    "stored credential cannot be decrypted: it was sealed with another key (crypto.key, or jwt.key while crypto.key "
    "is unset) or it was altered";

struct FreeCipherCtx {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, FreeCipherCtx>;
struct FreeKdf {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct FreeKdfCtx {
  void operator()(EVP_KDF_CTX* k) const { EVP_KDF_CTX_free(k); }
};


}  // namespace

SecretBox::~SecretBox() { OPENSSL_cleanse(key_.data(), key_.size()); }

SecretBox SecretBox::FromBase64Key(std::string_view text) {
  auto bytes = Base64Decode(text);
  if (!bytes) throw SecretError("crypto.key is not valid base64");
  if (bytes->size() != kKeyBytes) {
    std::size_t got = bytes->size();
    OPENSSL_cleanse(bytes->data(), bytes->size());
    throw SecretError("crypto.key must be the base64 of exactly 32 bytes, it holds " + std::to_string(got));
  }
  Key key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  // OPENSSL_cleanse rather than memset, which a compiler may drop for a buffer that is not read
  // again. The local key below is wiped for the same reason once the box has been built from it.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  SecretBox box(key);
  OPENSSL_cleanse(key.data(), key.size());
  return box;
}

// The secret may have any length but zero, as HKDF turns it into kKeyBytes. The same secret gives
// the same key after a restart, so texts sealed earlier still open.
SecretBox SecretBox::DerivedFrom(std::string_view secret) {
  if (secret.empty()) throw SecretError("no key to protect stored credentials: set crypto.key (or jwt.key)");
  std::string bytes = DeriveKey(secret, kDeriveLabel, kKeyBytes);
  Key key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  SecretBox box(key);
  OPENSSL_cleanse(key.data(), key.size());
  return box;
}

std::string DeriveKey(std::string_view secret, std::string_view label, std::size_t bytes) {
  if (secret.empty()) throw SecretError("no secret to derive a key from");
  std::unique_ptr<EVP_KDF, FreeKdf> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) throw SecretError("HKDF is not available");
  std::unique_ptr<EVP_KDF_CTX, FreeKdfCtx> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) throw SecretError("HKDF is not available");
  // A writable array because the OSSL_PARAM constructor takes a char*; length 0 makes it use
  // strlen. The params only point at their data, so digest, secret and label must stay alive until
  // the derive call.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(label.data()), label.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string key(bytes, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(key.data()), key.size(), params) != 1)
    throw SecretError("HKDF failed");
  return key;
}

bool SecretBox::IsSealed(std::string_view stored) { return stored.substr(0, kPrefix.size()) == kPrefix; }

std::string SecretBox::Seal(std::string_view plain) const {
  // EVP takes lengths as int, so the casts below rely on this limit.
  if (plain.size() > INT_MAX / 2) throw SecretError("credential too long to seal");
  // One buffer laid out as nonce, ciphertext, tag. GCM does not pad: a 5-byte credential takes 5
  // bytes between the other two.
  std::vector<unsigned char> blob(kNonceBytes + plain.size() + kTagBytes);
  unsigned char* nonce = blob.data();
  unsigned char* body = nonce + kNonceBytes;
  unsigned char* tag = body + plain.size();
  // Drawn anew for each call, since repeating a nonce under one key breaks GCM. No IV length is
  // set below, so OpenSSL reads its GCM default of 12 bytes.
  if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1) throw SecretError("random source failed");

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  // The prefix is authenticated too, so a text cannot be passed off as another version.
  const auto* aad = reinterpret_cast<const unsigned char*>(kPrefix.data());
  // Order matters: the associated data goes in before the body, with a null output, and the tag
  // can be fetched only after the final call. A null ctx ends the chain before it is used.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(kPrefix.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), body + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) == 1;
  if (!ok) throw SecretError("credential could not be sealed");
  std::string out(kPrefix);
  out += Base64Encode(blob.data(), blob.size());
  return out;
}

std::string SecretBox::Open(std::string_view stored) const {
  if (!IsSealed(stored)) return std::string(stored);  // legacy clear text
  auto blob = Base64Decode(stored.substr(kPrefix.size()));
  // Exactly nonce plus tag is a sealed empty credential and passes; anything shorter would make
  // the bodyLen subtraction wrap around.
  if (!blob || blob->size() < kNonceBytes + kTagBytes) throw SecretError(kDamaged);
  const unsigned char* nonce = blob->data();
  const unsigned char* body = nonce + kNonceBytes;
  const std::size_t bodyLen = blob->size() - kNonceBytes - kTagBytes;
  unsigned char* tag = blob->data() + kNonceBytes + bodyLen;

  std::string plain(bodyLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  const auto* aad = reinterpret_cast<const unsigned char*>(kPrefix.data());
  bool ready = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) == 1 &&
               EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(kPrefix.size())) == 1 &&
               EVP_DecryptUpdate(ctx.get(), out, &len, body, static_cast<int>(bodyLen)) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) == 1;
  if (!ready) throw SecretError("credential could not be decrypted");
  // The tag is checked here: a wrong key and an altered text fail alike.
  if (EVP_DecryptFinal_ex(ctx.get(), out + len, &fin) != 1) {
    // The update call has already written plaintext that now fails its check, so it is wiped
    // before the throw.
    OPENSSL_cleanse(plain.data(), plain.size());
    throw SecretError(kWrongKey);
  }
  return plain;
}

SecretBoxSetup MakeSecretBox(std::string_view cryptoKey, std::string_view jwtKey) {
  // A crypto key that is set but malformed throws instead of falling back to jwtKey. The flag is
  // true when the key was derived.
  if (!cryptoKey.empty()) return {SecretBox::FromBase64Key(cryptoKey), false};
  return {SecretBox::DerivedFrom(jwtKey), true};
}

SecretBoxSetup MakeSecretBox(const config::Config& config) {
  // An absent Jwt section counts as an empty secret, which DerivedFrom rejects when crypto.key is
  // unset too.
  return MakeSecretBox(config.Crypto.Key, config.Jwt ? std::string_view(config.Jwt->Key) : std::string_view());
}

}  // namespace base::utils
