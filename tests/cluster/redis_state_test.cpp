// The Redis-kept shared state as two instances in one test process see it: each is its own
// NewRedisState over the same Redis and key prefix (the test Redis, keys removed afterwards).
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "base/biz/biz_error.hpp"
#include "base/config/config.hpp"
#include "base/ctx/token.hpp"
#include "base/utils/periodic_tasks.hpp"
#include "cluster/cluster_env.hpp"
#include "server/cluster/shared_state.hpp"
#include "server/cluster/state_signer.hpp"
#include "support/limiter_burst.hpp"

namespace {

using namespace cluster_test;
using server::cluster::RedisTiming;
using server::cluster::SharedState;
using Limits = server::sys::SignInLimiter::Settings;

// The instances' jwt.key, which keys the MAC of what they store.
constexpr std::string_view kSecret = "redis-state-test-key-0123456789abcdef";

class RedisStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = TestSettings();
    if (!s) GTEST_SKIP() << "MariaDB or Redis not configured (run: eval \"$(scripts/services.sh env)\")";
    settings_ = *s;
    schema_ = std::make_unique<quillon_test::Schema>(s->mysql, "quillon_cluster_state");
    auto o = s->mysql;
    o.database = schema_->Name();
    pool_ = base::mysql::Pool::Open(o);
    pool_->Exec("CREATE TABLE t_rec (id BIGINT UNSIGNED PRIMARY KEY, v VARCHAR(32) NOT NULL)");
    redisConf_.Host = s->redisHost;
    redisConf_.Port = s->redisPort;
    cluster_.Enable = true;
    cluster_.KeyPrefix = "quillon-test:state:" + std::to_string(::getpid()) + ":" + std::to_string(quillon_test::FreePort()) + ":";
    redis_ = std::make_unique<rds::Client>(rds::Endpoint{s->redisHost, s->redisPort, "", 0}, rds::ClientSettings{});
  }
  void TearDown() override {
    if (!redis_) return;
    std::uint64_t cursor = 0;
    do {
      auto page = redis_->Scan(cursor, cluster_.KeyPrefix + "*", 1000);
      for (auto& k : page.keys) redis_->Del(k);
      cursor = page.cursor;
    } while (cursor != 0);
  }

  // An instance subscribed to the channel before the test goes on, so that no message of the
  // test is missed; when it goes, its subscription is gone too before the next one is counted.
  struct Release {
    RedisStateTest* test;
    void operator()(SharedState* st) const {
      delete st;
      --test->live_;
      EXPECT_TRUE(Eventually([&] { return test->Subscribers(*test->redis_) <= test->live_; }, 5s));
    }
  };
  std::unique_ptr<SharedState, Release> Instance(Limits limits = {}, RedisTiming timing = Fast()) {
    std::unique_ptr<SharedState, Release> st(
        server::cluster::NewRedisState(redisConf_, cluster_, kSecret, std::chrono::minutes(60), limits, *pool_, tasks_, timing)
            .release(),
        Release{this});
    ++live_;
    EXPECT_TRUE(Eventually([&] { return Subscribers(*redis_) >= live_; }, 5s)) << "not subscribed";
    return st;
  }
  // How many listen to the test's channel on the server `cli` talks to.
  std::int64_t Subscribers(rds::Client& cli) const {
    const auto r = cli.Command({"PUBSUB", "NUMSUB", cluster_.KeyPrefix + "changes"});
    return r.items.size() == 2 ? r.items[1].integer : -1;
  }
  static RedisTiming Fast() {
    RedisTiming t;
    t.codesFresh = 300ms;
    t.recheck = 300ms;
    return t;
  }
  std::string Key(const std::string& rest) const { return cluster_.KeyPrefix + rest; }

  Settings settings_;
  base::utils::PeriodicTasks tasks_;  // the record rechecks
  std::unique_ptr<quillon_test::Schema> schema_;
  std::shared_ptr<base::mysql::Pool> pool_;
  base::config::Redis redisConf_;
  base::config::Cluster cluster_;
  std::unique_ptr<rds::Client> redis_;
  std::int64_t live_ = 0;  // instances made by Instance() and not gone
};

TEST_F(RedisStateTest, CodesSavedByOneAreHeldByTheOtherAndRemovalReachesItAtOnce) {
  auto x = Instance(), y = Instance();
  x->Permissions().SaveCodes(7, {"account:add", "a:b\nc", ""});
  EXPECT_TRUE(y->Permissions().HasCode(7, "account:add"));
  EXPECT_TRUE(y->Permissions().HasCode(7, "a:b\nc"));  // codes are kept whole, whatever they hold
  EXPECT_FALSE(y->Permissions().HasCode(7, "Account:add"));
  EXPECT_FALSE(y->Permissions().HasCode(7, "account"));
  EXPECT_FALSE(y->Permissions().HasCode(8, "account:add"));
  const auto pttl = redis_->Command({"PTTL", Key("codes:7")}).integer;
  EXPECT_GT(pttl, 59 * 60 * 1000);
  EXPECT_LE(pttl, 60 * 60 * 1000);

  // y answers from its copy now; x's removal reaches it through the channel.
  x->Permissions().Remove(7);
  EXPECT_TRUE(Eventually([&] { return !y->Permissions().HasCode(7, "account:add"); }, 200ms, 5ms));
  // Tokens issued until the removal are refused by both, one issued after it passes.
  const auto nowUnix = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_TRUE(x->Permissions().Revoked(7, nowUnix - 60));
  EXPECT_TRUE(Eventually([&] { return y->Permissions().Revoked(7, nowUnix); }, 200ms, 5ms));
  EXPECT_FALSE(y->Permissions().Revoked(7, nowUnix + 2));
  EXPECT_FALSE(y->Permissions().Revoked(8, nowUnix - 60));
  const auto revokedTtl = redis_->Command({"PTTL", Key("revoked:7")}).integer;
  EXPECT_GT(revokedTtl, 59 * 60 * 1000);
  // A new sign-in through y replaces x's copy at once as well.
  x->Permissions().SaveCodes(9, {"old"});
  ASSERT_TRUE(x->Permissions().HasCode(9, "old"));
  y->Permissions().SaveCodes(9, {"new"});
  EXPECT_TRUE(Eventually([&] { return x->Permissions().HasCode(9, "new") && !x->Permissions().HasCode(9, "old"); },
                         200ms, 5ms));
}

TEST_F(RedisStateTest, ALostMessageIsMadeUpForWithinTheFreshnessBound) {
  auto x = Instance();
  x->Permissions().SaveCodes(5, {"machine:script:run"});
  ASSERT_TRUE(x->Permissions().HasCode(5, "machine:script:run"));
  redis_->Del(Key("codes:5"));  // behind the instances' back: no message
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return !x->Permissions().HasCode(5, "machine:script:run"); }, 2s, 10ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms + 200ms);
  // A value that is not what an instance writes grants nothing.
  for (std::string bad : {"", "x", "99999999999999\n3:abcd", "99999999999999\n9:ab", "1\n3:abc"}) {
    redis_->Set(Key("codes:6"), bad, 60);
    auto y = Instance();
    EXPECT_FALSE(y->Permissions().HasCode(6, "abc")) << bad;
  }
}

// A sign-in through another instance whose message has not arrived yet (written here behind the
// instance's back): the instance's copy refused the account, yet the new token passes at once.
TEST_F(RedisStateTest, ACopyThatRefusesIsCheckedAgainstRedisBeforeRefusing) {
  auto x = Instance();
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t nowUnix = nowMs / 1000;
  x->Permissions().Remove(4);
  ASSERT_FALSE(x->Permissions().HasCode(4, "account:del"));  // x holds a copy without codes now
  ASSERT_TRUE(x->Permissions().Revoked(4, nowUnix));
  const server::cluster::StateSigner signer(kSecret);
  redis_->Set(Key("codes:4"), signer.Sign(Key("codes:4"), std::to_string(nowMs + 3600 * 1000) + "\n11:account:del"), 3600);
  redis_->Set(Key("revoked:4"), signer.Sign(Key("revoked:4"), std::to_string((nowUnix - 1) * 1000)), 3600);
  EXPECT_TRUE(x->Permissions().HasCode(4, "account:del"));
  EXPECT_FALSE(x->Permissions().Revoked(4, nowUnix));
  EXPECT_TRUE(x->Permissions().Revoked(4, nowUnix - 1));
}

// A token signed out through one instance is refused by the other at once, however fresh its copy
// of the account; the account's other tokens pass. Redis holds the token's digest only, for as
// long as the token lives.
TEST_F(RedisStateTest, ASignOutThroughOneIsHonouredByTheOtherAtOnce) {
  auto x = Instance(), y = Instance();
  const std::int64_t nowUnix = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string token = "header.claims-of-account-11.signature";
  const std::string other = "header.another-session-of-11.signature";
  x->Permissions().SaveCodes(11, {"account:add"});
  ASSERT_FALSE(y->Permissions().SignedOut(11, token));  // y holds a fresh copy of account 11 now
  ASSERT_FALSE(y->Permissions().Revoked(11, nowUnix - 60));

  x->Permissions().SignOut(11, token, nowUnix + 3600);
  EXPECT_TRUE(x->Permissions().SignedOut(11, token));
  EXPECT_TRUE(Eventually([&] { return y->Permissions().SignedOut(11, token); }, 200ms, 5ms));
  EXPECT_FALSE(y->Permissions().SignedOut(11, other));
  EXPECT_FALSE(x->Permissions().SignedOut(11, other));
  EXPECT_FALSE(y->Permissions().Revoked(11, nowUnix - 60)) << "the account itself is not revoked";
  EXPECT_TRUE(y->Permissions().HasCode(11, "account:add"));
  EXPECT_FALSE(y->Permissions().SignedOut(12, "header.claims-of-account-12.signature"));

  // The keys: the token's digest and the account's mark, each living as long as the token.
  const std::string tokenKey = Key("signedout:" + base::ctx::TokenDigest(token));
  for (const std::string& k : {tokenKey, Key("signouts:11")}) {
    const auto pttl = redis_->Command({"PTTL", k}).integer;
    EXPECT_GT(pttl, 3598 * 1000) << k;
    EXPECT_LE(pttl, 3601 * 1000) << k;
  }
  std::uint64_t cursor = 0;
  do {
    auto page = redis_->Scan(cursor, cluster_.KeyPrefix + "*", 1000);
    for (auto& k : page.keys) {
      EXPECT_EQ(k.find("claims-of-account-11"), std::string::npos) << k;
      if (redis_->Command({"TYPE", k}).text != "string") continue;
      EXPECT_EQ(redis_->Get(k).find("claims-of-account-11"), std::string::npos) << "the token text is stored in " << k;
    }
    cursor = page.cursor;
  } while (cursor != 0);

  // A token about to expire is kept no longer than it lives; one already expired is not kept.
  x->Permissions().SignOut(13, "header.soon-gone.signature", nowUnix + 1);
  EXPECT_LE(redis_->Command({"PTTL", Key("signedout:" + base::ctx::TokenDigest("header.soon-gone.signature"))}).integer, 2000);
  x->Permissions().SignOut(14, "header.long-gone.signature", nowUnix - 1);
  EXPECT_EQ(redis_->Command({"EXISTS", Key("signouts:14")}).integer, 0);
  // A later, shorter-lived sign-out of the account does not shorten its mark.
  x->Permissions().SignOut(11, "header.third-of-11.signature", nowUnix + 10);
  EXPECT_GT(redis_->Command({"PTTL", Key("signouts:11")}).integer, 3598 * 1000);
  EXPECT_TRUE(Eventually([&] { return y->Permissions().SignedOut(11, "header.third-of-11.signature"); }, 200ms, 5ms));
  EXPECT_TRUE(y->Permissions().SignedOut(11, token));
}

// Whoever can write the shared Redis but lacks jwt.key forges nothing: a value counts only with
// the MAC an instance gives it for its own key, and a captcha's answer is not in Redis at all.
TEST_F(RedisStateTest, ValuesWithoutTheInstancesMacGrantNothing) {
  auto x = Instance();
  const server::cluster::StateSigner signer(kSecret), stranger("another-deployment-key-0123456789abcdef");
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t nowUnix = nowMs / 1000;
  const std::string codes = std::to_string(nowMs + 3600 * 1000) + "\n3:abc";
  std::string altered = signer.Sign(Key("codes:7"), codes);
  altered[5] = altered[5] == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::string value;
    bool grants;
  };
  const std::vector<Case> cases = {
      {"signed by an instance", signer.Sign(Key("codes:7"), codes), true},
      {"without a MAC", codes, false},
      {"signed with another key", stranger.Sign(Key("codes:7"), codes), false},
      {"another account's value", signer.Sign(Key("codes:8"), codes), false},
      {"its MAC altered", altered, false},
      {"its text altered", signer.Sign(Key("codes:7"), std::to_string(nowMs + 3600 * 1000) + "\n3:abd").substr(0, 68) + codes,
       false},
  };
  for (const auto& c : cases) {
    redis_->Set(Key("codes:7"), c.value, 60);
    auto y = Instance();
    EXPECT_EQ(y->Permissions().HasCode(7, "abc"), c.grants) << c.what;
  }

  // A forged revocation stamp refuses as an unreadable one, until the account signs in again.
  redis_->Set(Key("revoked:7"), "1", 60);
  {
    auto y = Instance();
    EXPECT_TRUE(y->Permissions().Revoked(7, nowUnix - 60));
    y->Permissions().SaveCodes(7, {"abc"});
    const std::int64_t signedInAt = std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_FALSE(y->Permissions().Revoked(7, signedInAt)) << "the new sign-in's tokens pass";
    EXPECT_TRUE(y->Permissions().Revoked(7, signedInAt - 2)) << "older ones still do not";
    EXPECT_TRUE(signer.Open(Key("revoked:7"), redis_->Get(Key("revoked:7"))).has_value());
  }
  // The token a password change kept passes the revocation only as an instance kept it.
  const std::string kept = "header.kept-of-7.signature", stolen = "header.stolen-of-7.signature";
  x->Permissions().RevokeOthers(7, kept);
  EXPECT_FALSE(Instance()->Permissions().Revoked(7, nowUnix - 60, kept));
  redis_->Set(Key("kept:7"), base::ctx::TokenDigest(stolen), 60);
  EXPECT_TRUE(Instance()->Permissions().Revoked(7, nowUnix - 60, stolen));
  EXPECT_TRUE(Instance()->Permissions().Revoked(7, nowUnix - 60, kept));

  // A forged sign-out entry refuses all the same (taken for absent, it would grant).
  const std::string token = "header.claims-of-account-9.signature";
  redis_->Set(Key("signouts:9"), std::to_string(nowMs + 3600 * 1000), 60);
  redis_->Set(Key("signedout:" + base::ctx::TokenDigest(token)), "1", 60);
  EXPECT_TRUE(Instance()->Permissions().SignedOut(9, token));

  // The captcha: only a keyed digest is stored; one not made by an instance answers nothing.
  x->Captchas().Set("CID9", "12345");
  const std::string stored = redis_->Get(Key("captcha:CID9"));
  EXPECT_EQ(stored.find("12345"), std::string::npos) << stored;
  EXPECT_TRUE(server::cluster::StateSigner::IsAnswerDigest(stored)) << stored;
  redis_->Set(Key("captcha:CID10"), stranger.AnswerDigest(Key("captcha:CID10"), "11111"), 60);
  EXPECT_FALSE(x->Captchas().Verify("CID10", "11111"));
  redis_->Set(Key("captcha:CID11"), "11111", 60);
  EXPECT_FALSE(x->Captchas().Verify("CID11", "11111"));
  EXPECT_TRUE(x->Captchas().Verify("CID9", "12345"));

  // A message on the channel without the MAC closes nothing; one with it does.
  std::atomic<int> closed{0};
  x->Changes().Watch("rec", "SELECT id, v FROM t_rec", [&](std::uint64_t) { ++closed; });
  std::this_thread::sleep_for(400ms);
  const int before = closed;
  const std::string channel = cluster_.KeyPrefix + "changes";
  redis_->Command({"PUBLISH", channel, "rec:rec 1 forger"});
  redis_->Command({"PUBLISH", channel, stranger.Sign(channel, "rec:rec 1 forger")});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(closed, before);
  redis_->Command({"PUBLISH", channel, signer.Sign(channel, "rec:rec 1 another-instance")});
  EXPECT_TRUE(Eventually([&] { return closed > before; }, 200ms, 5ms));
  x->Changes().Unwatch("rec");
}

// What a password change and a role change write through one instance the other honours at once:
// codes replaced only for a signed-in account and with their expiry, a revocation that keeps one
// token, a removal afterwards that keeps none; and each change is reported to the other's
// listeners (how its open terminals learn of it).
TEST_F(RedisStateTest, ReplacedCodesAndRevocationsReachTheOtherAtOnceAndAreReported) {
  auto x = Instance(), y = Instance();
  std::mutex mu;
  std::vector<std::uint64_t> heard;
  auto listening = y->Permissions().Listen([&](std::uint64_t id) {
    std::lock_guard lock(mu);
    heard.push_back(id);
  });
  auto heardOf = [&](std::uint64_t id) {
    return Eventually([&] {
      std::lock_guard lock(mu);
      return std::find(heard.begin(), heard.end(), id) != heard.end();
    }, 200ms, 5ms);
  };

  x->Permissions().SaveCodes(21, {"old:code"});
  ASSERT_TRUE(y->Permissions().HasCode(21, "old:code"));  // y holds a copy now
  std::this_thread::sleep_for(20ms);
  const auto ttl = redis_->Command({"PTTL", Key("codes:21")}).integer;
  x->Permissions().UpdateCodes(21, {"new:code"});
  EXPECT_TRUE(heardOf(21));
  EXPECT_TRUE(Eventually([&] { return !y->Permissions().HasCode(21, "old:code"); }, 200ms, 5ms));
  EXPECT_TRUE(y->Permissions().HasCode(21, "new:code"));
  EXPECT_LE(redis_->Command({"PTTL", Key("codes:21")}).integer, ttl) << "the sign-in's expiry is kept";
  // An account not signed in gets no codes from a replacement.
  x->Permissions().UpdateCodes(22, {"new:code"});
  EXPECT_EQ(redis_->Command({"EXISTS", Key("codes:22")}).integer, 0);
  EXPECT_FALSE(y->Permissions().HasCode(22, "new:code"));

  const auto nowUnix = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  // The registry knows tokens only by their text (digested); any text serves.
  const std::string kept = "kept.token.text", other = "other.token.text";
  ASSERT_FALSE(y->Permissions().Revoked(21, nowUnix - 5, kept));
  x->Permissions().RevokeOthers(21, kept);
  EXPECT_TRUE(Eventually([&] { return y->Permissions().Revoked(21, nowUnix - 6, other); }, 200ms, 5ms));
  EXPECT_FALSE(y->Permissions().Revoked(21, nowUnix - 5, kept));
  EXPECT_TRUE(y->Permissions().Kept(21, kept));
  EXPECT_FALSE(y->Permissions().Kept(21, other));
  EXPECT_TRUE(y->Permissions().HasCode(21, "new:code")) << "the kept session keeps its codes";
  EXPECT_GT(redis_->Command({"PTTL", Key("kept:21")}).integer, 59 * 60 * 1000);
  EXPECT_NE(redis_->Get(Key("kept:21")).find(base::ctx::TokenDigest(kept)), std::string::npos);
  EXPECT_EQ(redis_->Get(Key("kept:21")).find(kept), std::string::npos) << "a digest, never the token";

  // A removal afterwards (the account disabled) keeps no token.
  x->Permissions().Remove(21);
  EXPECT_TRUE(Eventually([&] { return y->Permissions().Revoked(21, nowUnix - 5, kept); }, 200ms, 5ms));
  EXPECT_FALSE(y->Permissions().Kept(21, kept));
  EXPECT_EQ(redis_->Command({"EXISTS", Key("kept:21")}).integer, 0);

  listening.reset();
  {
    std::lock_guard lock(mu);
    heard.clear();
  }
  x->Permissions().Remove(23);
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(mu);
  EXPECT_TRUE(heard.empty()) << "no call once the handle is gone";
}

TEST_F(RedisStateTest, CaptchaAnswersAreSharedUsedOnceAndExpire) {
  auto x = Instance(), y = Instance();
  x->Captchas().Set("CID1", "12345");
  EXPECT_EQ(y->Captchas().Peek("CID1").value_or(""), "12345");
  const auto ttl = redis_->Command({"TTL", Key("captcha:CID1")}).integer;
  EXPECT_GT(ttl, 590);
  EXPECT_LE(ttl, 600);
  EXPECT_FALSE(y->Captchas().Verify("CID1", ""));  // empty answer: nothing touched
  EXPECT_TRUE(y->Captchas().Peek("CID1").has_value());
  EXPECT_TRUE(y->Captchas().Verify("CID1", "12345"));
  EXPECT_FALSE(x->Captchas().Verify("CID1", "12345"));
  x->Captchas().Set("CID2", "11111");
  EXPECT_FALSE(y->Captchas().Verify("CID2", "22222"));
  EXPECT_FALSE(x->Captchas().Verify("CID2", "11111"));  // a wrong guess used it up
  EXPECT_FALSE(x->Captchas().Verify(std::string(100, 'A'), "1"));
  EXPECT_FALSE(x->Captchas().Verify("", "1"));
}

TEST_F(RedisStateTest, SignInLimitsFollowTheSameRulesAcrossInstances) {
  Limits l;
  l.failuresBeforeLock = 3;
  l.addressFailures = 8;
  l.addressWindow = std::chrono::seconds(60);
  l.inFlightWait = 200ms;
  auto x = Instance(l), y = Instance(l);
  auto fail = [](SharedState& s, const std::string& acct, const std::string& addr) {
    auto a = s.Limiter().Begin(acct, addr);
    if (!a) return a.WaitSeconds();
    a.Failed();
    return 0;
  };
  // Three failures through alternating instances lock the account at this address for 1 s.
  EXPECT_EQ(fail(*x, "alice", "10.0.0.1"), 0);
  EXPECT_EQ(fail(*y, "alice", "10.0.0.1"), 0);
  EXPECT_EQ(fail(*x, "alice", "10.0.0.1"), 0);
  EXPECT_EQ(y->Limiter().Begin("alice", "10.0.0.1").WaitSeconds(), 1);
  // Not from another address, and not another account.
  { auto other = x->Limiter().Begin("alice", "10.0.0.2"); EXPECT_TRUE(other); }
  { auto bob = y->Limiter().Begin("bob", "10.0.0.1"); EXPECT_TRUE(bob); bob.Succeeded(); }
  // After the lock, one more failure doubles it.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(fail(*y, "alice", "10.0.0.1"), 0);
  EXPECT_EQ(x->Limiter().Begin("alice", "10.0.0.1").WaitSeconds(), 2);

  // Attempts in flight count: with two failures and one attempt running, a second waits for it
  // and is busy when it does not end in time.
  EXPECT_EQ(fail(*x, "carol", "10.0.0.3"), 0);
  EXPECT_EQ(fail(*y, "carol", "10.0.0.3"), 0);
  {
    auto running = x->Limiter().Begin("carol", "10.0.0.3");
    ASSERT_TRUE(running);
    auto held = y->Limiter().Begin("carol", "10.0.0.3");
    EXPECT_FALSE(held);
    EXPECT_TRUE(held.Busy());
    EXPECT_EQ(held.WaitSeconds(), 1);
    running.Succeeded();  // a success starts the count again
  }
  for (int i = 0; i < 2; ++i) EXPECT_EQ(fail(*y, "carol", "10.0.0.3"), 0) << i;

  // The address limit: 8 failures within the window, of any accounts through any instance,
  // refuse everyone at that address for the rest of the window.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(fail(i % 2 ? *x : *y, "user" + std::to_string(i), "10.0.0.9"), 0) << i;
  EXPECT_GT(x->Limiter().AddressWait("10.0.0.9"), 50);
  EXPECT_GT(y->Limiter().Begin("user99", "10.0.0.9").WaitSeconds(), 50);
  EXPECT_EQ(x->Limiter().AddressWait("10.0.0.8"), 0);
  // Every key expires by itself.
  auto keys = redis_->Scan(0, Key("limit:*"), 1000);
  ASSERT_FALSE(keys.keys.empty());
  for (auto& k : keys.keys) EXPECT_GT(redis_->Command({"PTTL", k}).integer, 0) << k;
}

// Simultaneous attempts through both instances: the right ones all go through, the wrong ones get
// no more checks than the same ones in a row.
TEST_F(RedisStateTest, SimultaneousSignInsWaitForThoseInFlightOnAnyInstance) {
  Limits l;
  l.addressFailures = 8;
  auto x = Instance(l), y = Instance(l);
  const std::vector<server::sys::SignInLimiter*> both = {&x->Limiter(), &y->Limiter()};
  struct Case {
    const char* what;
    std::string account;  // empty: one account per attempt
    bool right;
    int checked, refused, mostInFlight;
  } cases[] = {
      {"one account, right password", "alice", true, 20, 0, 5},
      {"one account, wrong password", "bob", false, 5, 15, 5},
      {"many accounts at one address, wrong", "", false, 8, 12, 8},
  };
  for (const auto& tc : cases) {
    const auto b = limiter_test::RunBurst(
        both, 20, [&](int i) { return tc.account.empty() ? "user" + std::to_string(i) : tc.account; },
        tc.account.empty() ? "10.0.0.20" : "10.0.0.21", tc.right);
    EXPECT_EQ(b.checked, tc.checked) << tc.what;
    EXPECT_EQ(b.refused, tc.refused) << tc.what;
    EXPECT_EQ(b.busy, 0) << tc.what;
    EXPECT_LE(b.mostInFlight, tc.mostInFlight) << tc.what;
  }
}

TEST_F(RedisStateTest, RecordChangesCloseEverywhereAndARecheckFindsWhatNoMessageSaid) {
  pool_->Exec("INSERT INTO t_rec VALUES (1, 'a'), (2, 'b')");
  auto x = Instance(), y = Instance();
  std::mutex mu;
  std::multiset<std::uint64_t> closedX, closedY;
  auto watch = [&](SharedState& s, std::multiset<std::uint64_t>& closed) {
    s.Changes().Watch("rec", "SELECT id, v FROM t_rec", [&](std::uint64_t id) {
      std::lock_guard lock(mu);
      closed.insert(id);
    });
  };
  watch(*x, closedX);
  watch(*y, closedY);
  auto count = [&](std::multiset<std::uint64_t>& s, std::uint64_t id) {
    std::lock_guard lock(mu);
    return s.count(id);
  };
  // Known at the first read: nothing is closed for them afterwards unless they change.
  std::this_thread::sleep_for(700ms);
  const auto baseX = count(closedX, 1), baseY = count(closedY, 1);

  x->Changes().Changed("rec", 1);
  EXPECT_EQ(count(closedX, 1), baseX + 1);  // here, before the call returns
  EXPECT_TRUE(Eventually([&] { return count(closedY, 1) == baseY + 1; }, 200ms, 5ms));
  EXPECT_EQ(count(closedY, 2), count(closedX, 2));

  // Changed in the database only: both find it at their next recheck.
  const auto twoX = count(closedX, 2), twoY = count(closedY, 2);
  pool_->Exec("UPDATE t_rec SET v = 'c' WHERE id = 2");
  EXPECT_TRUE(Eventually([&] { return count(closedX, 2) == twoX + 1 && count(closedY, 2) == twoY + 1; }, 1s, 10ms));
  pool_->Exec("DELETE FROM t_rec WHERE id = 1");
  EXPECT_TRUE(Eventually([&] { return count(closedX, 1) >= baseX + 2 && count(closedY, 1) >= baseY + 2; }, 1s, 10ms));

  // Unwatched: no close reaches the watcher any more.
  y->Changes().Unwatch("rec");
  const auto after = count(closedY, 2);
  x->Changes().Changed("rec", 2);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(count(closedY, 2), after);
}

// The subscriber authenticates like the commands do; a wrong password is the clear error.
TEST_F(RedisStateTest, APasswordProtectedRedisServesCommandsAndTheChannel) {
  auto port = Env("QUILLON_REDIS_AUTH_PORT");
  auto password = Env("QUILLON_REDIS_PASSWORD");
  if (!port || !password) GTEST_SKIP() << "the test Redis with a password is not configured";
  base::config::Redis conf = redisConf_;
  conf.Port = std::stoi(*port);
  conf.Password = *password;
  conf.Db = 3;
  auto x = server::cluster::NewRedisState(conf, cluster_, kSecret, std::chrono::minutes(60), {}, *pool_, tasks_, Fast());
  auto y = server::cluster::NewRedisState(conf, cluster_, kSecret, std::chrono::minutes(60), {}, *pool_, tasks_, Fast());
  rds::Client authenticated(rds::Endpoint{conf.Host, conf.Port, conf.Password, 0}, rds::ClientSettings{});
  ASSERT_TRUE(Eventually([&] { return Subscribers(authenticated) >= 2; }, 5s)) << "not subscribed";
  x->Permissions().SaveCodes(3, {"db:exec"});
  EXPECT_TRUE(y->Permissions().HasCode(3, "db:exec"));
  x->Permissions().Remove(3);
  EXPECT_TRUE(Eventually([&] { return !y->Permissions().HasCode(3, "db:exec"); }, 200ms, 5ms));

  conf.Password = "not-the-password";
  auto wrong = server::cluster::NewRedisState(conf, cluster_, kSecret, std::chrono::minutes(60), {}, *pool_, tasks_, Fast());
  try {
    wrong->Captchas().Set("C", "1");
    ADD_FAILURE() << "a wrong password was accepted";
  } catch (const base::biz::BizError& e) {
    EXPECT_NE(e.Error().find("集群共享状态不可用"), std::string::npos) << e.Error();
    EXPECT_EQ(e.Error().find("not-the-password"), std::string::npos) << "the password is never shown";
  }
}

TEST_F(RedisStateTest, AnUnreachableRedisIsAClearErrorNeverALocalPass) {
  base::config::Redis nowhere = redisConf_;
  nowhere.Port = quillon_test::FreePort();
  auto st = server::cluster::NewRedisState(nowhere, cluster_, kSecret, std::chrono::minutes(60), {}, *pool_, tasks_, Fast());
  auto expectUnavailable = [](const std::function<void()>& f, const char* what) {
    try {
      f();
      ADD_FAILURE() << what << " did not fail";
    } catch (const base::biz::BizError& e) {
      EXPECT_NE(e.Error().find("集群共享状态不可用"), std::string::npos) << what << ": " << e.Error();
    }
  };
  expectUnavailable([&] { st->Permissions().SaveCodes(1, {"a"}); }, "SaveCodes");
  expectUnavailable([&] { st->Permissions().HasCode(1, "a"); }, "HasCode");
  expectUnavailable([&] { st->Permissions().Remove(1); }, "Remove");
  expectUnavailable([&] { st->Permissions().RevokeOthers(1, "a.b.c"); }, "RevokeOthers");
  expectUnavailable([&] { st->Permissions().UpdateCodes(1, {"a"}); }, "UpdateCodes");
  expectUnavailable([&] { st->Permissions().Kept(1, "a.b.c"); }, "Kept");
  expectUnavailable([&] { st->Permissions().SignOut(1, "a.b.c", 9999999999); }, "SignOut");
  expectUnavailable([&] { st->Permissions().SignedOut(1, "a.b.c"); }, "SignedOut");
  expectUnavailable([&] { st->Captchas().Set("C", "1"); }, "captcha Set");
  expectUnavailable([&] { st->Captchas().Verify("C", "1"); }, "captcha Verify");
  expectUnavailable([&] { st->Limiter().AddressWait("10.0.0.1"); }, "AddressWait");
  expectUnavailable([&] { (void)st->Limiter().Begin("a", "10.0.0.1"); }, "Begin");
  // An edit is written already when it is announced: the announcement failing is only logged.
  st->Changes().Watch("rec", "SELECT id, v FROM t_rec", [](std::uint64_t) {});
  EXPECT_NO_THROW(st->Changes().Changed("rec", 1));
  st->Changes().Unwatch("rec");
}

}  // namespace
