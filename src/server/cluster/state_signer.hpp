#pragma once
// The MAC on every value the instances leave each other in the shared Redis. Whoever can write
// that Redis but does not hold jwt.key (which every instance shares) can then neither forge a
// value nor move one from one key to another: the MAC covers the key's (or channel's) whole name
// too. HMAC-SHA256 with a key derived from jwt.key by HKDF under a label of its own.
//
//   value    "s1." <64 hex: MAC> "." <text>          (Sign / Open)
//   answer   "a1." <64 hex: MAC of the answer>        (AnswerDigest: the value says nothing of it)
//
// A value that does not open (no MAC, a wrong one, another key's, an older instance's) is
// reported once per name and minute to the log, never with its text.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace server::cluster {

class StateSigner {
 public:
  // Throws base::utils::SecretError for an empty secret.
  explicit StateSigner(std::string_view secret);
  ~StateSigner();  // wipes the key
  StateSigner(const StateSigner&) = delete;
  StateSigner& operator=(const StateSigner&) = delete;

  // The value to store under `name` (a full key or channel name) for `text`.
  [[nodiscard]] std::string Sign(std::string_view name, std::string_view text) const;
  // The text of a value Sign made for `name`; nothing for any other value (logged).
  [[nodiscard]] std::optional<std::string> Open(std::string_view name, std::string_view value) const;

  // What stands for `answer` under `name`: compared, never read back.
  [[nodiscard]] std::string AnswerDigest(std::string_view name, std::string_view answer) const;
  // Whether `stored` is AnswerDigest(name, answer); a stored value of another form is logged.
  [[nodiscard]] bool AnswerMatches(std::string_view name, std::string_view stored, std::string_view answer) const;
  // Whether `stored` has the form of an answer digest.
  [[nodiscard]] static bool IsAnswerDigest(std::string_view stored);
  // The answer of `digits` decimal digits whose digest `stored` is, found by trying them all (for
  // tests that play the user reading the image: 10^5 digests take a fraction of a second).
  [[nodiscard]] std::optional<std::string> FindAnswer(std::string_view name, std::string_view stored,
                                                      std::size_t digits) const;

  // Logs, at most once per name a minute (and 100 names a minute in all), that the value under
  // `name` does not open and is taken for absent or refused.
  void ReportBad(std::string_view name) const;

  static constexpr std::size_t kMacHex = 64;
  static constexpr std::string_view kValuePrefix = "s1.";
  static constexpr std::string_view kAnswerPrefix = "a1.";
  // Where the text starts in a signed value (Lua scripts read it from there: string.sub(v, 69)).
  static constexpr std::size_t kTextOffset = 3 + kMacHex + 1;

 private:
  std::string Mac(char domain, std::string_view name, std::string_view text) const;

  std::string key_;
  mutable std::mutex logMu_;
  mutable std::unordered_set<std::string> logged_;  // names reported in this minute
  mutable std::chrono::steady_clock::time_point minute_{};
  mutable bool muted_ = false;  // the minute's share of lines is used up
};

// The HKDF label of the key (changing it makes every stored value unreadable).
inline constexpr std::string_view kStateKeyLabel = "quillon cluster state v1";

}  // namespace server::cluster
