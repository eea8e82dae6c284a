// The MAC of the shared state's values: a value opens only under the name and key it was signed
// with, an answer digest matches only its answer, and values that do not open are logged
// boundedly.
#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.hpp"
#include "server/cluster/state_signer.hpp"

namespace {

using server::cluster::StateSigner;

// Checks StateSigner by signing text under a name and opening it again, first with the right name
// and key, then with one part altered. The tests build their signers from literal keys, and a
// LogCapture made before the failing calls collects what those calls write. Count turns that
// captured text into a number of non-overlapping matches, which pins how often a line appears. Its
// part must not be empty, since find would then match at the same place without end.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(StateSigner, AValueOpensOnlyUnderItsNameAndKey) {
  const StateSigner signer("state-signer-test-key-0123456789abcdef"), other("another-key-0123456789abcdef-0123");
  const std::string value = signer.Sign("p:codes:1", "1700000000000\n3:abc");
  EXPECT_TRUE(value.starts_with("s1.")) << value;
  EXPECT_EQ(signer.Open("p:codes:1", value).value_or("(none)"), "1700000000000\n3:abc");
  // Signed empty text opens as a present, empty value; the "(none)" fallback is what tells it from
  // a refusal.
  EXPECT_EQ(signer.Open("p:codes:1", signer.Sign("p:codes:1", "")).value_or("(none)"), "");
  // The name goes in with its length: moving text between name and value changes the MAC.
  EXPECT_NE(signer.Sign("ab", "c").substr(3, StateSigner::kMacHex), signer.Sign("a", "bc").substr(3, StateSigner::kMacHex));
  // The last row comes from the same signer, name and text as the good value, so only its being a
  // digest can get it refused.
  const struct {
    const char* what;
    std::string name, value;
  } refused[] = {
      {"another name", "p:codes:2", value},
      {"another key", "p:codes:1", other.Sign("p:codes:1", "1700000000000\n3:abc")},
      {"no MAC", "p:codes:1", "1700000000000\n3:abc"},
      {"cut short", "p:codes:1", value.substr(0, 60)},
      {"text changed", "p:codes:1", value.substr(0, StateSigner::kTextOffset) + "1800000000000\n3:abc"},
      {"an answer digest", "p:codes:1", signer.AnswerDigest("p:codes:1", "1700000000000\n3:abc")},
  };
  quillon_test::LogCapture log;
  for (const auto& r : refused) EXPECT_FALSE(signer.Open(r.name, r.value).has_value()) << r.what;
  EXPECT_EQ(log.Text().find("1700000000000"), std::string::npos) << "a value's text is never logged";
}

TEST(StateSigner, AnAnswerDigestMatchesItsAnswerAndNameOnly) {
  const StateSigner signer("state-signer-test-key-0123456789abcdef");
  const std::string stored = signer.AnswerDigest("p:captcha:A", "04711");
  EXPECT_TRUE(StateSigner::IsAnswerDigest(stored));
  EXPECT_EQ(stored.find("04711"), std::string::npos);
  EXPECT_TRUE(signer.AnswerMatches("p:captcha:A", stored, "04711"));
  // The answer is compared as text, so a lost leading zero is a mismatch.
  EXPECT_FALSE(signer.AnswerMatches("p:captcha:A", stored, "4711"));
  EXPECT_FALSE(signer.AnswerMatches("p:captcha:B", stored, "04711"));
  // An unhashed answer in the stored position is refused even though it equals the answer given.
  EXPECT_FALSE(signer.AnswerMatches("p:captcha:A", "04711", "04711"));
  EXPECT_EQ(signer.FindAnswer("p:captcha:A", stored, 5).value_or("(none)"), "04711");
  EXPECT_FALSE(signer.FindAnswer("p:captcha:B", stored, 5).has_value());
}

TEST(StateSigner, ValuesThatDoNotOpenAreLoggedOncePerNameAndBoundedInAll) {
  const StateSigner signer("state-signer-test-key-0123456789abcdef");
  quillon_test::LogCapture log;
  for (int i = 0; i < 3; ++i) (void)signer.Open("p:codes:7", "forged");
  EXPECT_EQ(Count(log.Text(), "p:codes:7 的值"), 1u) << log.Text();
  // The capture still holds the earlier calls, so 301 different names end in 100 lines plus one
  // closing notice.
  for (int i = 0; i < 300; ++i) (void)signer.Open("p:codes:x" + std::to_string(i), "forged");
  EXPECT_EQ(Count(log.Text(), "未通过签名校验 (伪造"), 100u);
  EXPECT_EQ(Count(log.Text(), "其余不再逐一记录"), 1u);
}

}  // namespace
