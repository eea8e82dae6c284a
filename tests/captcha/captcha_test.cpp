// The captcha store's rules and the image it draws.
#include <gtest/gtest.h>

#include <gd.h>
#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/biz/biz_error.hpp"
#include "base/captcha/captcha.hpp"
#include "base/utils/background_executor.hpp"

namespace {

using base::captcha::Store;
using namespace std::chrono_literals;

// A store with a hand-moved clock and purges that run only when the test says so.
struct ManualStore {
  // The store's two functions capture this, so a ManualStore must stay where it was built. The
  // clock and the queue are declared before the store so that they exist first and are destroyed
  // last.
  std::chrono::steady_clock::time_point now{};
  std::vector<std::function<void()>> queued;
  Store store{3, 600s, [this] { return now; }, [this](std::function<void()> f) { queued.push_back(std::move(f)); }};

  void RunQueued() {
    // Takes the whole queue before running it, so a task that queues another one does not change
    // the vector being walked; the new task waits for the next call.
    auto tasks = std::move(queued);
    queued.clear();
    for (auto& t : tasks) t();
  }
};

TEST(CaptchaStore, VerifiesOnceAndWrongAnswerUsesItUp) {
  ManualStore m;
  m.store.Set("a", "12345");
  m.store.Set("b", "54321");
  EXPECT_TRUE(m.store.Verify("a", "12345"));
  EXPECT_FALSE(m.store.Verify("a", "12345"));  // used up
  EXPECT_FALSE(m.store.Verify("b", "54320"));
  EXPECT_FALSE(m.store.Verify("b", "54321"));  // the wrong guess took it
  EXPECT_FALSE(m.store.Verify("never", "12345"));
  EXPECT_EQ(m.store.Count(), 2u);  // verified entries stay counted until a purge reaches them
}

TEST(CaptchaStore, ComparesBytesExactly) {
  ManualStore m;
  // Too short, too long, a leading space, and a full-width 5 in place of the ASCII digit. Each
  // case has its own id because a wrong answer uses the entry up.
  const std::pair<const char*, const char*> wrong[] = {{"x1", "1234"}, {"x2", "123456"}, {"x3", " 12345"}, {"x4", "1234５"}};
  for (auto [id, answer] : wrong) {
    m.store.Set(id, "12345");
    EXPECT_FALSE(m.store.Verify(id, answer)) << answer;
  }
}

TEST(CaptchaStore, EmptyIdOrAnswerLeavesTheStoreAlone) {
  ManualStore m;
  m.store.Set("a", "12345");
  m.store.Set("", "99999");
  // An empty answer is refused without using the entry up, so the correct answer still works at
  // the end. An empty id can be stored and peeked at, but Verify refuses it even with the matching
  // answer.
  EXPECT_FALSE(m.store.Verify("a", ""));
  EXPECT_FALSE(m.store.Verify("", "99999"));
  EXPECT_EQ(m.store.Peek("a"), "12345");
  EXPECT_EQ(m.store.Peek(""), "99999");
  EXPECT_TRUE(m.store.Verify("a", "12345"));
}

TEST(CaptchaStore, PurgeStartsOnlyPastTheThreshold) {
  ManualStore m;
  for (const char* id : {"a", "b", "c"}) m.store.Set(id, "1");
  EXPECT_TRUE(m.queued.empty());  // 3 is not more than 3
  m.store.Set("d", "1");
  ASSERT_EQ(m.queued.size(), 1u);
  m.store.Set("e", "1");
  EXPECT_EQ(m.queued.size(), 1u) << "a pending purge is not queued twice";
  m.RunQueued();
  // The purge ran at the same clock time as the stores, so being over the threshold alone removes
  // nothing.
  EXPECT_EQ(m.store.Count(), 5u) << "nothing is old enough yet";
  EXPECT_EQ(m.store.Peek("a"), "1");  // unverified answers outlive their 600 s until purged
  m.store.Set("f", "1");
  EXPECT_EQ(m.queued.size(), 1u) << "the next store after a purge may start another";
}

TEST(CaptchaStore, PurgeRemovesOldestUntilTheFirstYoungEntry) {
  ManualStore m;
  const auto t0 = m.now;
  m.store.Set("old1", "1");
  m.store.Set("old2", "2");
  m.now = t0 + 300s;
  m.store.Set("mid", "3");
  m.now = t0 + 600s;
  m.store.Set("edge", "4");  // over the threshold: a purge is queued
  EXPECT_TRUE(m.store.Verify("old2", "2"));

  // Entries created before 900 - 600 = 300 s go. That takes old1 and also old2, which was verified
  // but still counted, so 4 entries become 2.
  m.now = t0 + 900s;  // old1/old2 are 900 s old, mid exactly 600 s: not before the start, kept
  m.RunQueued();
  EXPECT_EQ(m.store.Count(), 2u);
  EXPECT_FALSE(m.store.Peek("old1"));
  EXPECT_EQ(m.store.Peek("mid"), "3");
  EXPECT_EQ(m.store.Peek("edge"), "4");

  // One millisecond later the limit is 300.001 s, so mid, created at 300 s, is now old enough.
  // edge from 600 s stays.
  m.now = t0 + 900s + 1ms;
  m.store.Purge();
  EXPECT_EQ(m.store.Count(), 1u);
  EXPECT_FALSE(m.store.Peek("mid"));
  EXPECT_TRUE(m.store.Verify("edge", "4"));
}

TEST(CaptchaStore, PurgeRunsOnTheBackgroundExecutorAndARefusalIsRetried) {
  base::utils::BackgroundExecutor background("captcha-test", 1, 8);
  bool refuse = true;
  // Lifetime 0: everything created before the purge starts is old.
  Store store(2, 0s, [] { return std::chrono::steady_clock::now(); }, [&](std::function<void()> f) {
    if (refuse || !background.Post(std::move(f))) throw std::runtime_error("queue full");
  });
  // The third Set passes the threshold of 2 and its purge is refused with an exception. Set must
  // not let that out, and the new entry must still be stored.
  for (int i = 0; i < 3; ++i) store.Set("id" + std::to_string(i), "1");
  EXPECT_EQ(store.Count(), 3u) << "the refused purge did not run";
  refuse = false;
  // The refused purge must not stay marked as pending, or this Set would not ask for another.
  store.Set("id3", "1");
  // The purge runs on another thread, so the count means something only after the executor is
  // idle.
  background.WaitIdle();
  EXPECT_EQ(store.Count(), 0u);
}

// One store for the generator tests, its purges run where Set is called.
Store& Shared() {
  // A local static is initialised once even when several threads call first, which the concurrent
  // test relies on if it runs alone.
  static Store store(nullptr);
  return store;
}

// EVP_DecodeBlock gives 3 bytes for each 4 characters and counts the padding as zero bytes, so the
// "=" signs are subtracted. "QQ==" decodes to 3 bytes, 2 of them padding, which leaves 1.
std::string Unbase64(const std::string& b64) {
  std::string out(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  EXPECT_GE(n, 0);
  std::size_t pad = (b64.size() >= 1 && b64.back() == '=') + (b64.size() >= 2 && b64[b64.size() - 2] == '=');
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

TEST(Captcha, GenerateGivesA240x80PngAndAStoredFiveDigitAnswer) {
  auto [id, image] = base::captcha::Generate(Shared());
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(image.rfind(prefix, 0), 0u) << image.substr(0, 40);
  const std::string png = Unbase64(image.substr(prefix.size()));
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // Decoding with gd checks the whole image and not just its signature. The returned image belongs
  // to the test and has to be destroyed.
  gdImagePtr im = gdImageCreateFromPngPtr(static_cast<int>(png.size()), const_cast<char*>(png.data()));
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(gdImageSX(im), 240);
  EXPECT_EQ(gdImageSY(im), 80);
  gdImageDestroy(im);

  // Peek does not use the answer up, so the first Verify below succeeds and only the second fails.
  auto answer = Shared().Peek(id);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), 5u);
  for (char c : *answer) EXPECT_TRUE(c >= '0' && c <= '9') << *answer;
  EXPECT_TRUE(Shared().Verify(id, *answer));
  EXPECT_FALSE(Shared().Verify(id, *answer));
}

TEST(Captcha, IdsUseTheWholeAlphabetAndNothingElse) {
  std::set<char> seen;
  std::set<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    auto [id, image] = base::captcha::Generate(Shared());
    ASSERT_EQ(id.size(), 20u);
    for (char c : id) {
      ASSERT_NE(base::captcha::kIdAlphabet.find(c), std::string::npos) << id;
      seen.insert(c);
    }
    ids.insert(id);
    Shared().Verify(id, "x");  // keep the shared store small
  }
  EXPECT_EQ(ids.size(), 300u);
  // 300 ids of 20 characters are 6000 draws, about 113 for each of 53 characters if they are drawn
  // evenly, so a character that never appears points to a wrong alphabet.
  EXPECT_EQ(seen.size(), 53u);  // 6000 draws: every character shows up
  for (char c : std::string("5ILPWilpw")) EXPECT_EQ(seen.count(c), 0u) << c;
}

TEST(Captcha, ConcurrentGenerateAndVerify) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ok] {
      for (int i = 0; i < 25; ++i) {
        auto [id, image] = base::captcha::Generate(Shared());
        auto answer = Shared().Peek(id);
        // Each thread works only with ids it generated itself, so no other thread can use up its
        // answer, and all 4 * 25 attempts must succeed.
        if (answer && Shared().Verify(id, *answer)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 100);
}

}  // namespace
