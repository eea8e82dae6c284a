/*
 * Produces captcha challenges and checks their answers. Generate picks random digits and an id,
 * has DrawPng render the digits through DrawGlyph, and only then hands the answer to the
 * AnswerStore it was given. Store keeps its entries in two structures under one lock: a map from
 * id to answer for lookups, and a time-ordered queue that drives counting and purging. Verify
 * touches only the map, so the two may differ until a purge catches up.
 */
#include "base/captcha/captcha.hpp"

#include <gd.h>
#include <gdfontg.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "base/biz/errors.hpp"
#include "base/utils/base64.hpp"
#include "base/utils/password.hpp"

namespace base::captcha {

// Held by shared pointer, so copies of a Store and purge tasks still queued all work on the same
// maps, lock and flag.
struct Store::State {
  std::size_t threshold;
  std::chrono::seconds lifetime;
  Clock clock;
  Runner runner;

  mutable std::shared_mutex mu;
  std::unordered_map<std::string, std::string> answers;
  // One entry per Set, oldest first; verified ones stay until purged, so its size is the count.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> byTime;
  // Set while a purge is queued or running, so a burst of sign-ins starts one purge, not one each.
  std::atomic<bool> purgePending{false};

  void Purge() {
    const auto start = clock();
    {
      std::unique_lock lock(mu);
      // The comparison is strict: with a lifetime of 600 s, an entry stored at second 0 survives a
      // purge at second 600 and goes just after. Erasing an id that Verify already took does
      // nothing.
      while (!byTime.empty() && byTime.front().first + lifetime < start) {
        answers.erase(byTime.front().second);
        byTime.pop_front();
      }
    }
    purgePending.store(false);
  }
};

Store::Store(Runner runner)
    : Store(kPurgeThreshold, kLifetime, [] { return std::chrono::steady_clock::now(); }, std::move(runner)) {}

Store::Store(std::size_t purgeThreshold, std::chrono::seconds lifetime, Clock clock, Runner runner)
    : state_(std::make_shared<State>()) {
  state_->threshold = purgeThreshold;
  state_->lifetime = lifetime;
  state_->clock = std::move(clock);
  // With no runner given, the task runs at once on the thread that called Set.
  state_->runner = runner ? std::move(runner) : Runner([](std::function<void()> task) { task(); });
}

void Store::Set(std::string id, std::string answer) {
  bool overThreshold = false;
  {
    std::unique_lock lock(state_->mu);
    // The clock is read under the lock so that entries are queued in time order; Purge relies on
    // this when it stops at the first younger one. The id is copied here because the next line
    // moves it.
    state_->byTime.emplace_back(state_->clock(), id);
    state_->answers[std::move(id)] = std::move(answer);
    overThreshold = state_->byTime.size() > state_->threshold;
  }
  // Runs after the lock is released, since an inline purge takes the same non-recursive mutex on
  // this thread. The exchange lets just one of several concurrent callers see false and start the
  // purge. With a threshold of 10240, the 10241st queued entry is the first to get here.
  if (overThreshold && !state_->purgePending.exchange(true)) {
    // The task holds the state, so it stays valid however long the purge waits.
    std::shared_ptr<State> state = state_;
    try {
      state_->runner([state] { state->Purge(); });
    } catch (...) {
      state_->purgePending.store(false);  // e.g. no thread available: the next Set tries again
    }
  }
}

bool Store::Verify(std::string_view id, std::string_view answer) {
  if (id.empty() || answer.empty()) return false;
  std::string expected;
  {
    // Finding and erasing happen under one exclusive lock, so of two simultaneous attempts on an
    // id only one gets the answer to compare.
    std::unique_lock lock(state_->mu);
    auto it = state_->answers.find(std::string(id));
    if (it == state_->answers.end()) return false;
    expected = std::move(it->second);
    state_->answers.erase(it);
  }
  return expected == answer;
}

void Store::Purge() { state_->Purge(); }

std::size_t Store::Count() const {
  std::shared_lock lock(state_->mu);
  return state_->byTime.size();
}

std::optional<std::string> Store::Peek(std::string_view id) const {
  std::shared_lock lock(state_->mu);
  auto it = state_->answers.find(std::string(id));
  if (it == state_->answers.end()) return std::nullopt;
  return it->second;
}

namespace {

struct ImageDeleter {
  void operator()(gdImage* im) const { gdImageDestroy(im); }
};
using ImagePtr = std::unique_ptr<gdImage, ImageDeleter>;

// Seeds the engine with 256 bits from OpenSSL. It varies only the look of the image; the digits
// and the id come from utils::RandomText.
std::mt19937 SeededEngine() {
  std::uint32_t seed[8];
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed), sizeof seed) != 1) {
    throw std::runtime_error("random source failed");
  }
  std::seed_seq seq(std::begin(seed), std::end(seed));
  return std::mt19937(seq);
}

// One glyph of the built-in font, scaled and sheared about its middle line.
void DrawGlyph(gdImagePtr im, const gdFont* font, char ch, double left, double top, double scale, double skew,
               int color) {
  const int index = ch - font->offset;
  if (index < 0 || index >= font->nchars) throw std::runtime_error("glyph not in font");
  // Glyphs lie one after another in the font data, one byte per pixel, row by row.
  const char* bits = font->data + static_cast<std::size_t>(index) * font->w * font->h;
  const double w = font->w * scale;
  const double h = font->h * scale;
  // The furthest a row is pushed sideways: with skew 0.7 and height 50, the top row shifts by
  // -17.5 and the bottom by nearly +17.5.
  const double spread = std::abs(skew) * h / 2;
  for (int dy = 0; dy < static_cast<int>(h); ++dy) {
    const double shift = skew * (dy - h / 2);
    const int v = static_cast<int>(dy / scale);
    if (v >= font->h) continue;
    // Walks target pixels and maps each back to a font pixel, so enlarging leaves no holes. The
    // range is widened by the spread to take in the sheared edges.
    for (int dx = static_cast<int>(-spread) - 1; dx <= static_cast<int>(w + spread) + 1; ++dx) {
      const double u = (dx - shift) / scale;
      // Tested before the cast to int, which would turn -0.5 into column 0.
      if (u < 0 || u >= font->w) continue;
      if (!bits[v * font->w + static_cast<int>(u)]) continue;
      const int x = static_cast<int>(left) + dx;
      const int y = static_cast<int>(top) + dy;
      if (x >= 0 && x < kWidth && y >= 0 && y < kHeight) gdImageSetPixel(im, x, y, color);
    }
  }
}

}  // namespace

std::string DrawPng(std::string_view digits) {
  ImagePtr im(gdImageCreateTrueColor(kWidth, kHeight));
  if (!im) throw std::runtime_error("cannot create image");
  auto rng = SeededEngine();
  auto uniform = [&rng](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  gdImageFilledRectangle(im.get(), 0, 0, kWidth - 1, kHeight - 1,
                         gdTrueColor(pick(225, 255), pick(225, 255), pick(225, 255)));

  const gdFont* font = gdFontGetGiant();
  // Five digits get 48 pixels each; the minimum of 1 avoids dividing by zero for empty input.
  const double cell = static_cast<double>(kWidth) / std::max<std::size_t>(digits.size(), 1);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const double scale = uniform(3.0, 3.7);
    const double skew = uniform(-kMaxSkew, kMaxSkew);
    const double w = font->w * scale;
    const double h = font->h * scale;
    // Centres the glyph in its cell, then jitters it: a 27-pixel-wide glyph at index 1 starts at
    // 48 + 10.5 = 58.5, give or take 4.
    const double left = i * cell + (cell - w) / 2 + uniform(-4, 4);
    const double top = (kHeight - h) / 2 + uniform(-6, 6);
    const int color = gdTrueColor(pick(10, 120), pick(10, 120), pick(10, 120));
    DrawGlyph(im.get(), font, digits[i], left, top, scale, skew, color);
  }

  // Two wavy strokes across the digits, then the noise dots.
  gdImageSetThickness(im.get(), 2);
  for (int line = 0; line < 2; ++line) {
    const int color = gdTrueColor(pick(40, 160), pick(40, 160), pick(40, 160));
    const double base = uniform(kHeight * 0.3, kHeight * 0.7);
    const double amp = uniform(6, 14);
    const double freq = uniform(0.015, 0.04);
    const double phase = uniform(0, 6.28);
    int px = 0, py = static_cast<int>(base + amp * std::sin(phase));
    // Joins points 4 pixels apart into a curve. The base lies within 24 to 56 and the amplitude is
    // at most 14, so the curve stays between rows 10 and 70.
    for (int x = 4; x < kWidth; x += 4) {
      const int y = static_cast<int>(base + amp * std::sin(phase + freq * x));
      gdImageLine(im.get(), px, py, x, y, color);
      px = x;
      py = y;
    }
  }
  gdImageSetThickness(im.get(), 1);
  for (int i = 0; i < kNoiseDots; ++i) {
    const int color = gdTrueColor(pick(0, 200), pick(0, 200), pick(0, 200));
    const int d = pick(2, 4);
    gdImageFilledEllipse(im.get(), pick(0, kWidth - 1), pick(0, kHeight - 1), d, d, color);
  }

  int size = 0;
  void* png = gdImagePngPtr(im.get(), &size);
  if (!png || size <= 0) {
    if (png) gdFree(png);
    throw std::runtime_error("PNG encoding failed");
  }
  // Copied with its explicit size because PNG data contains zero bytes; the buffer belongs to gd
  // and is released with gdFree.
  std::string out(static_cast<const char*>(png), static_cast<std::size_t>(size));
  gdFree(png);
  return out;
}

std::pair<std::string, std::string> Generate(AnswerStore& store) {
  std::string id, digits, png;
  try {
    digits = utils::RandomText("0123456789", kDigits);
    id = utils::RandomText(kIdAlphabet, kIdLength);
    png = DrawPng(digits);
  } catch (const std::exception& e) {
    throw biz::Unavailable(fmt::format("获取验证码错误: {}", e.what()));
  }
  // Reached only once the image exists, so a failed drawing leaves no answer behind. It is outside
  // the try block, so a store's own exception passes through unchanged.
  store.Set(id, std::move(digits));
  return {std::move(id), "data:image/png;base64," + utils::Base64Encode(png)};
}

}  // namespace base::captcha
