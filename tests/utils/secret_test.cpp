/*
 * Exercises the sealing of short secrets into text that starts with "enc:v1:" and their opening
 * again. A SecretBox comes from a base64 key, from a derivation over another secret, or from
 * MakeSecretBox, which picks between the two and reports its choice in `derived`. Fixed sealed
 * texts pin the stored format, while round trips cover what Seal makes now. Failure cases expect a
 * SecretError, and several of them also check that its message leaks neither key nor plain text.
 */
#include "base/utils/secret.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/config/config.hpp"

using base::utils::MakeSecretBox;
using base::utils::SecretBox;
using base::utils::SecretError;

namespace {

// Made with an independent AES-GCM/HKDF implementation: the stored form and the derivation label
// must never change, or rows sealed before could not be read.
constexpr const char* kRawKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31
// Seal gives a different text on each call, so these constants can't be checked by sealing again
// and comparing. The tests open them instead, which still ties down prefix, layout, cipher and key
// derivation.
constexpr const char* kSealedWithRawKey =
    "enc:v1:ZGVmZ2hpamtsbW5vONh6FQqelShMBn8NdeONXcMU0gx4dnrz7A4Tk4SNImgm";  // "pässwörd 密码"
constexpr const char* kJwtKey = "jwt-test-key";
constexpr const char* kSealedWithDerivedKey = "enc:v1:AAECAwQFBgcICQoLbRf0bKG1lnlp69CEpSv1ZBd+bn27DUA1MhIFZA==";

// Runs `f`, expects a SecretError, and checks that its text gives none of `secrets` away.
template <class F>
void ExpectSecretError(F f, std::initializer_list<std::string> secrets, const std::string& what) {
  // An exception of another type is not caught here. It leaves the helper and googletest reports
  // it as a failure of the running test, so the error type is checked too.
  try {
    f();
    ADD_FAILURE() << what << ": accepted";
  } catch (const SecretError& e) {
    std::string text = e.what();
    EXPECT_FALSE(text.empty()) << what;
    for (const auto& s : secrets) {
      // An empty string is found at position 0 of every text, so without this guard it would count
      // as leaked.
      if (!s.empty()) {
        EXPECT_EQ(text.find(s), std::string::npos) << what << ": the error shows \"" << s << "\"";
      }
    }
  }
}

}  // namespace

TEST(SecretBox, SealedTextsOpenToWhatWasSealed) {
  auto box = SecretBox::FromBase64Key(kRawKey);
  // The explicit length 10 keeps the bytes after the embedded NUL, which a plain literal would
  // lose. The last entry is 100003 bytes long, so sealing is tried well beyond password size.
  const std::string cases[] = {
      "",
      "p",
      "correct horse battery staple !@#$%^&*()'\"\\",
      "pässwörd 密码 🔑",
      std::string("nul\0inside", 10),
      std::string(100000, 'x') + "end",
  };
  for (const auto& plain : cases) {
    std::string sealed = box.Seal(plain);
    EXPECT_TRUE(SecretBox::IsSealed(sealed));
    EXPECT_EQ(sealed.rfind("enc:v1:", 0), 0u);
    // A very short text such as "p" can turn up in the base64 by chance, so the search is made
    // only from four bytes on.
    if (plain.size() >= 4) {
      EXPECT_EQ(sealed.find(plain), std::string::npos);
    }
    EXPECT_EQ(box.Open(sealed), plain) << plain.substr(0, 20);
  }
  // A fresh nonce each time: equal passwords do not look equal at rest.
  EXPECT_NE(box.Seal("same"), box.Seal("same"));
}

TEST(SecretBox, TextsWithoutThePrefixAreLegacyClearText) {
  auto box = SecretBox::FromBase64Key(kRawKey);
  // Each near miss differs from the prefix in one way: upper case, another version, a leading
  // blank, or no final colon. Open hands such text back unchanged and does not throw.
  for (std::string legacy : {"", "hunter2", "ENC:V1:abc", "enc:v2:abc", " enc:v1:abc", "enc:v1"}) {
    EXPECT_FALSE(SecretBox::IsSealed(legacy)) << legacy;
    EXPECT_EQ(box.Open(legacy), legacy);
  }
}

TEST(SecretBox, KnownTextsStillOpen) {
  EXPECT_EQ(SecretBox::FromBase64Key(kRawKey).Open(kSealedWithRawKey), "pässwörd 密码");
  EXPECT_EQ(SecretBox::DerivedFrom(kJwtKey).Open(kSealedWithDerivedKey), "kat-password");
}

TEST(SecretBox, AlteredTextsAndOtherKeysFailWithoutShowingTheSecret) {
  auto box = SecretBox::FromBase64Key(kRawKey);
  const std::string plain = "s3cret-pass";
  const std::string sealed = box.Seal(plain);
  // 7 is the length of "enc:v1:", so the body is the base64 part alone.
  const std::string body = sealed.substr(7);

  std::vector<std::pair<std::string, std::string>> bad;  // what, text
  // The offsets run from the first character into the last group of four. The first character of
  // that group is never '=' padding, so changing it alters real data.
  for (std::size_t at : {std::size_t{0}, std::size_t{10}, std::size_t{20}, body.size() - 4}) {
    std::string t = sealed;
    char& c = t[7 + at];
    // The new character always differs from the old one and stays in the base64 alphabet, so the
    // text still decodes and the change has to be caught by authentication.
    c = c == 'A' ? 'B' : 'A';
    bad.emplace_back("byte altered at " + std::to_string(at), t);
  }
  // Dropping four characters removes one whole base64 group, so the length stays a multiple of
  // four and the cut doesn't show as a malformed length.
  bad.emplace_back("truncated", sealed.substr(0, sealed.size() - 4));
  bad.emplace_back("empty body", "enc:v1:");
  bad.emplace_back("too short", "enc:v1:AAAA");
  // Both this text and the next keep the body's length, so only the foreign characters can cause
  // the rejection.
  bad.emplace_back("not base64", "enc:v1:!!!!" + body.substr(4));
  bad.emplace_back("blank inside", "enc:v1: " + body.substr(1));
  for (const auto& [what, text] : bad)
    ExpectSecretError([&] { (void)box.Open(text); }, {plain, body}, what);

  auto other = SecretBox::DerivedFrom("another jwt key");
  ExpectSecretError([&] { (void)other.Open(sealed); }, {plain, body}, "other key");
  ExpectSecretError([&] { (void)SecretBox::DerivedFrom("jwt-test-key2").Open(kSealedWithDerivedKey); },
                    {"kat-password"}, "derived from another jwt key");
}

TEST(SecretBox, KeysMustBeBase64OfExactly32Bytes) {
  // Keys of 31, 32 and 33 bytes all encode to 44 characters, so the length of the text can't tell
  // them apart and the decoded size has to be checked. `needle` is the part of the message that
  // separates a decoding error from a size error.
  struct Case {
    std::string key;
    const char* needle;
  } cases[] = {
      {"not base64 at all", "base64"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "base64"},     // padding missing
      {" AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "base64"},   // blank
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh-_", "base64"},   // base64url
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", "32 bytes"},  // 31 bytes
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", "32 bytes"},  // 33 bytes
      {"c2hvcnQ=", "32 bytes"},
  };
  for (const auto& c : cases) {
    try {
      (void)SecretBox::FromBase64Key(c.key);
      ADD_FAILURE() << c.key << " accepted";
    } catch (const SecretError& e) {
      std::string text = e.what();
      EXPECT_NE(text.find(c.needle), std::string::npos) << c.key << ": " << text;
      EXPECT_EQ(text.find(c.key), std::string::npos) << "the error shows the key";
    }
  }
}

TEST(SecretBox, DerivedKeysAreStableAndDependOnTheSecret) {
  auto a = SecretBox::DerivedFrom(kJwtKey);
  // The second box is derived separately and must open what the first one sealed, so the
  // derivation may not mix in anything random.
  auto b = SecretBox::DerivedFrom(kJwtKey);
  EXPECT_EQ(b.Open(a.Seal("shared")), "shared");
  // One changed letter in the secret has to give a different key, which shows as a failed Open.
  EXPECT_THROW((void)SecretBox::DerivedFrom("jwt-test-kez").Open(a.Seal("x")), SecretError);
  EXPECT_THROW((void)SecretBox::DerivedFrom(""), SecretError);
}

TEST(SecretBox, SettingsChooseTheKeyAndTellWhenItWasDerived) {
  auto set = MakeSecretBox(kRawKey, kJwtKey);
  EXPECT_FALSE(set.derived);
  EXPECT_EQ(set.box.Open(kSealedWithRawKey), "pässwörd 密码");

  auto derived = MakeSecretBox("", kJwtKey);
  EXPECT_TRUE(derived.derived);
  EXPECT_EQ(derived.box.Open(kSealedWithDerivedKey), "kat-password");

  // A malformed crypto.key is an error, never a quiet fall-back to the derived key.
  EXPECT_THROW((void)MakeSecretBox("c2hvcnQ=", kJwtKey), SecretError);
  EXPECT_THROW((void)MakeSecretBox("", ""), SecretError);

  base::config::Config c;
  // Jwt is reached through ->, so it needs a value before its Key can be written.
  c.Jwt = base::config::Jwt{};
  c.Jwt->Key = kJwtKey;
  EXPECT_TRUE(MakeSecretBox(c).derived);
  // Both keys are set from here on, and the configured raw key has to win over derivation from the
  // Jwt key.
  c.Crypto.Key = kRawKey;
  auto fromConfig = MakeSecretBox(c);
  EXPECT_FALSE(fromConfig.derived);
  EXPECT_EQ(fromConfig.box.Open(kSealedWithRawKey), "pässwörd 密码");
}
