// Password storage: the KDF text, legacy MD5 rows and the random helpers.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "base/utils/md5.hpp"
#include "base/utils/password.hpp"

namespace {

using base::utils::HashPassword;
using base::utils::Md5;
using base::utils::NeedsUpgrade;
using base::utils::VerifyPassword;

TEST(Md5, LowerCaseHex) {
  EXPECT_EQ(Md5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5("admin"), "21232f297a57a5a743894a0e4a801fc3");
  // Two characters of three UTF-8 bytes each, so six bytes are hashed.
  EXPECT_EQ(Md5("用户"), Md5("\xe7\x94\xa8\xe6\x88\xb7"));  // the bytes, not characters
}

TEST(Password, HashIsSelfDescribingAndSalted) {
  const std::string a = HashPassword("s3cret-pass");
  const std::string b = HashPassword("s3cret-pass");
  // A 16-byte salt gives 22 Base64 characters plus ==, a 32-byte digest 43 plus =. The whole text
  // is 13+1+6+1+24+1+44 = 90 characters, well under the 255 checked below.
  static const std::regex form(R"(pbkdf2-sha256\$600000\$[A-Za-z0-9+/]{22}==\$[A-Za-z0-9+/]{43}=)");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_LE(a.size(), 255u);  // fits the password column
  EXPECT_NE(a, b);            // a fresh salt each time
  EXPECT_TRUE(VerifyPassword(a, "s3cret-pass"));
  EXPECT_TRUE(VerifyPassword(b, "s3cret-pass"));
  EXPECT_FALSE(VerifyPassword(a, "s3cret-pasS"));
  EXPECT_FALSE(VerifyPassword(a, ""));
  // 600000 iterations count as current, so no rehash is asked for.
  EXPECT_FALSE(NeedsUpgrade(a));
}

TEST(Password, ReadsTextsWrittenElsewhere) {
  // PBKDF2-HMAC-SHA256("passwd", "salt", 1 iteration), first 32 bytes (RFC 7914 vector).
  const std::string stored = "pbkdf2-sha256$1$c2FsdA==$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl5oudV8INrLw=";
  // The single iteration is read from the stored text; using the 600000 of new hashes would give
  // another digest and fail.
  EXPECT_TRUE(VerifyPassword(stored, "passwd"));
  EXPECT_FALSE(VerifyPassword(stored, "passwe"));
  EXPECT_TRUE(NeedsUpgrade(stored));  // below the current work factor
}

TEST(Password, LegacyMd5RowsStillSignIn) {
  // A bare text of 32 hex digits is taken as the unsalted MD5 digest of the password.
  EXPECT_TRUE(VerifyPassword(Md5("admin123"), "admin123"));
  EXPECT_TRUE(VerifyPassword("015890C6822E494F0C6406D3B6E758B0", "admin123"));  // upper-case hex
  EXPECT_FALSE(VerifyPassword(Md5("admin123"), "admin124"));
  EXPECT_TRUE(NeedsUpgrade(Md5("admin123")));
}

TEST(Password, MalformedStoredTextsNeverMatch) {
  // This text matches "passwd", as the test above shows, so a variant with one part altered is
  // refused because of that alteration.
  const std::string good = "pbkdf2-sha256$1$c2FsdA==$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl5oudV8INrLw=";
  const std::string cases[] = {
      "",
      "passwd",                                         // clear text is not a stored form
      Md5("passwd").substr(1),                          // 31 hex
      Md5("passwd") + "0",                              // 33 hex
      "pbkdf2-sha512$1$c2FsdA==$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl5oudV8INrLw=",
      "pbkdf2-sha256$0$c2FsdA==$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl5oudV8INrLw=",
      "pbkdf2-sha256$-1$c2FsdA==$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl5oudV8INrLw=",
      "pbkdf2-sha256$1x$c2FsdA==$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl5oudV8INrLw=",
      "pbkdf2-sha256$99999999999$c2FsdA==$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl5oudV8INrLw=",
      "pbkdf2-sha256$1$c2FsdA$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl5oudV8INrLw=",  // unpadded salt
      "pbkdf2-sha256$1$c2FsdA==$VawE",                                         // digest too short
      "pbkdf2-sha256$1$c2FsdA==",
      "pbkdf2-sha256$1$$VawEblbjCJ/sFpHCJUS2BflBhSFt3gRl5oudV8INrLw=",
      good.substr(0, good.size() - 4) + "AAA=",                                // other digest
  };
  // Each text must be answered with false; an exception while parsing would fail the test too. The
  // last case keeps the length, swapping rLw= for AAA=, so it still decodes to 32 bytes and is
  // turned down by the digest comparison itself.
  for (const auto& stored : cases) {
    EXPECT_FALSE(VerifyPassword(stored, "passwd")) << stored;
  }
}

TEST(Password, DummyVerificationNeverMatches) {
  EXPECT_FALSE(base::utils::VerifyPasswordDummy(""));
  EXPECT_FALSE(base::utils::VerifyPasswordDummy("anything"));
}

TEST(Password, RandomTextStaysInItsAlphabet) {
  const std::string alphabet = "abc";
  std::set<char> seen;
  // With even draws the chance that one of the three letters is missing is about 3 * (2/3)^3000,
  // practically zero, so the count of 3 below is dependable.
  const std::string text = base::utils::RandomText(alphabet, 3000);
  ASSERT_EQ(text.size(), 3000u);
  for (char c : text) {
    ASSERT_NE(alphabet.find(c), std::string::npos) << c;
    seen.insert(c);
  }
  EXPECT_EQ(seen.size(), 3u);

  const std::string pw = base::utils::RandomPassword();
  EXPECT_GE(pw.size(), 16u);
  for (char c : pw) EXPECT_NE(base::utils::kPasswordAlphabet.find(c), std::string::npos) << c;
  // Two equal results in a row would mean the generator repeats itself.
  EXPECT_NE(base::utils::RandomPassword(), pw);
  // An empty alphabet leaves nothing to draw from, so the call throws instead of returning a short
  // text.
  EXPECT_THROW(base::utils::RandomText("", 3), std::invalid_argument);
}

}  // namespace
