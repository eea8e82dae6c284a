#pragma once
// Sign-in captchas: five decimal digits drawn into a 240x80 PNG, the answer kept until it is
// verified once (in process memory by Store, or in a store the instances share). Store drops
// unverified answers only by a purge, which starts once more than 10240 answers are stored and
// removes those older than 600 seconds.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base::captcha {

inline constexpr int kWidth = 240;
inline constexpr int kHeight = 80;
inline constexpr std::size_t kDigits = 5;
inline constexpr double kMaxSkew = 0.7;
inline constexpr int kNoiseDots = 80;
inline constexpr std::size_t kIdLength = 20;
inline constexpr std::string_view kIdAlphabet = "012346789ABCDEFGHJKMNOQRSTUVXYZabcdefghjkmnoqrstuvxyz";
inline constexpr std::size_t kPurgeThreshold = 10240;
inline constexpr std::chrono::seconds kLifetime{600};

// Where answers wait for their one verification: this process (Store) or a store that several
// instances share.
class AnswerStore {
 public:
  virtual ~AnswerStore() = default;
  virtual void Set(std::string id, std::string answer) = 0;
  // Takes the answer out (whether or not it matches) and answers whether it equals `answer`
  // byte for byte. Empty id or answer: false without touching the store.
  virtual bool Verify(std::string_view id, std::string_view answer) = 0;
  // The stored answer without taking it out. For tests that play the user reading the image.
  virtual std::optional<std::string> Peek(std::string_view id) const = 0;
};

// The answer store in process memory. One read-write lock guards it; storing, verifying and
// purging take it exclusively. Copies share the same store.
class Store final : public AnswerStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Runs a purge in the background (the console's background executor); it may raise when it
  // cannot take the task, and the next Set tries again. Without one the purge runs in Set.
  using Runner = std::function<void(std::function<void()>)>;

  explicit Store(Runner runner);
  Store(std::size_t purgeThreshold, std::chrono::seconds lifetime, Clock clock, Runner runner);

  // Stores the answer under the id; starts a purge when more than the threshold are stored and no
  // purge is pending already.
  void Set(std::string id, std::string answer) override;
  // Takes the answer out (whether or not it matches) and answers whether it equals `answer`
  // byte for byte. Empty id or answer: false without touching the store.
  bool Verify(std::string_view id, std::string_view answer) override;
  // Removes, oldest first, every entry whose creation time plus the lifetime lies before now;
  // stops at the first younger one.
  void Purge();

  // Entries counted towards the threshold (verified ones stay counted until purged).
  std::size_t Count() const;
  // The stored answer without taking it out. For tests that play the user reading the image.
  std::optional<std::string> Peek(std::string_view id) const override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Makes a new captcha, stores its answer and returns the id and the image as
// "data:image/png;base64,…". A generator failure raises the business error "获取验证码错误: <its text>".
std::pair<std::string, std::string> Generate(AnswerStore& store);

// The PNG bytes of `digits` (decimal digits) drawn with skew, noise dots and lines.
// Throws std::runtime_error when drawing fails.
std::string DrawPng(std::string_view digits);

}  // namespace base::captcha
