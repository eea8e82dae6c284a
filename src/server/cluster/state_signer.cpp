/*
 * Signs text as a prefix, a hex MAC, a dot and the text, and gives the text back when the MAC
 * recomputed for the same name agrees. Values and answer digests both go through Mac, so they
 * share one derived key and one input layout. The key stays as the constructor set it until the
 * destructor; what changes between calls is the record of names logged this minute, which
 * ReportBad guards with a mutex.
 */
#include "server/cluster/state_signer.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "base/ctx/token.hpp"
#include "base/global/global.hpp"
#include "base/utils/md5.hpp"
#include "base/utils/secret.hpp"
#include "server/cluster/shared_state.hpp"

namespace server::cluster {

namespace {

// Bounds the name set as well as the log: logged_ holds at most 101 names before muting stops it
// from growing.
constexpr std::size_t kMaxLoggedPerMinute = 100;

using base::utils::Hex;

// The sizes must agree first, because CRYPTO_memcmp reads a.size() bytes from both sides. Its
// running time does not depend on where the bytes differ.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

StateSigner::StateSigner(std::string_view secret) : key_(base::utils::DeriveKey(secret, kStateKeyLabel)) {}

// A plain memset just before the string is released could be dropped as a dead store;
// OPENSSL_cleanse is not.
StateSigner::~StateSigner() { OPENSSL_cleanse(key_.data(), key_.size()); }

// The name goes in with its length, so no (name, text) pair reads as another; the domain keeps
// an answer digest from ever passing for a signed value and the other way round.
std::string StateSigner::Mac(char domain, std::string_view name, std::string_view text) const {
  std::string input;
  // 24 covers the domain byte, up to 20 digits of length and the colon.
  input.reserve(name.size() + text.size() + 24);
  input += domain;
  // Name "ab" with text "c" gives "2:abc" after the domain, name "a" with text "bc" gives "1:abc".
  input += std::to_string(name.size());
  input += ':';
  input += name;
  input += text;
  std::string mac = base::ctx::token_detail::HmacSha256(key_, input);
  if (mac.empty()) throw StateUnavailable("HMAC-SHA256 failed");
  return Hex(mac);
}

std::string StateSigner::Sign(std::string_view name, std::string_view text) const {
  std::string out(kValuePrefix);
  out += Mac('v', name, text);
  out += '.';
  out += text;
  return out;
}

std::optional<std::string> StateSigner::Open(std::string_view name, std::string_view value) const {
  // The size test comes first: it makes index 67 and the substr at 68 valid. A value of exactly 68
  // characters is a signed empty text.
  if (value.size() >= kTextOffset && value.starts_with(kValuePrefix) && value[kTextOffset - 1] == '.') {
    const std::string_view text = value.substr(kTextOffset);
    if (SameText(value.substr(kValuePrefix.size(), kMacHex), Mac('v', name, text))) return std::string(text);
  }
  ReportBad(name);
  return std::nullopt;
}

std::string StateSigner::AnswerDigest(std::string_view name, std::string_view answer) const {
  return std::string(kAnswerPrefix) + Mac('a', name, answer);
}

bool StateSigner::IsAnswerDigest(std::string_view stored) {
  return stored.size() == kAnswerPrefix.size() + kMacHex && stored.starts_with(kAnswerPrefix);
}

bool StateSigner::AnswerMatches(std::string_view name, std::string_view stored, std::string_view answer) const {
  if (!IsAnswerDigest(stored)) {
    ReportBad(name);
    return false;
  }
  return SameText(stored, AnswerDigest(name, answer));
}

std::optional<std::string> StateSigner::FindAnswer(std::string_view name, std::string_view stored,
                                                   std::size_t digits) const {
  // Without this check a value of another form would cost all 10^digits digests before failing.
  if (!IsAnswerDigest(stored)) return std::nullopt;
  std::string answer(digits, '0');
  for (;;) {
    if (SameText(stored, AnswerDigest(name, answer))) return answer;
    // Counts up like an odometer: "0199" turns its trailing nines to zeros and becomes "0200".
    // After "9999" no digit is left to raise, i reaches 0 and the search ends.
    std::size_t i = answer.size();
    while (i > 0 && answer[i - 1] == '9') answer[--i] = '0';
    if (i == 0) return std::nullopt;
    ++answer[i - 1];
  }
}

void StateSigner::ReportBad(std::string_view name) const {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(logMu_);
  // The minute runs from the first report after the previous one ran out, not from a clock minute.
  if (now - minute_ >= std::chrono::minutes(1)) {
    minute_ = now;
    logged_.clear();
    muted_ = false;
  }
  if (muted_ || !logged_.emplace(name).second) return;
  // The 101st distinct name gets the summary line in place of its own.
  if (logged_.size() > kMaxLoggedPerMinute) {
    muted_ = true;
    base::global::Log().Warn("集群共享状态: 本分钟内未通过签名校验的值过多, 其余不再逐一记录");
    return;
  }
  base::global::Log().Warn(fmt::format("集群共享状态: {} 的值未通过签名校验 (伪造, 或由旧版本写入), 不予采信", name));
}

}  // namespace server::cluster
