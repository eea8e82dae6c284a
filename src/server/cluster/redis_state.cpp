// The shared state in Redis. Keys (all under the configured prefix, all with a time to live):
//   captcha:<cid>          the answer's keyed digest, 600 s, taken out by its one verification
//                          (GETDEL)
//   codes:<account id>     "<expiry, Unix ms>\n" then the codes, each "<length>:<bytes>", one
//                          token lifetime from the sign-in that saved them
//   revoked:<account id>   when the account was last disabled, deleted or changed its password
//                          (Unix ms): its tokens issued until then are refused; one token lifetime
//   kept:<account id>      the token a password change kept (TokenDigest of its text), passed
//                          despite revoked:<id>; set with it, dropped by a removal
//   signedout:<digest>     a signed-out token (TokenDigest of its text), refused until it expires;
//                          lives as long as the token would have
//   signouts:<account id>  the last expiry (Unix ms) among the account's signed-out tokens, and
//                          lives until then: only while it does are the account's tokens looked up
//   limit:acct:<hex>       hash f (failures), i (in flight), l (locked until, Redis ms) of one
//                          account at one address; forgotten `forgetAfter` after its last touch
//   limit:addr:<address>   hash f, i, e (window end, Redis ms) of one client address
// and one channel, "<prefix>changes", whose messages are "<topic> <id> <sender>": topic "codes"
// (an account's codes changed, or one of its tokens was signed out) or "rec:<kind>" (a record
// whose connection may be cached changed).
// Every value and message above but the limiter's counts carries a MAC (StateSigner): the
// captcha answer is kept as a keyed digest only, the others as their text signed for their key.
// A value that does not open grants nothing: the codes count as none, a revocation stamp or a
// sign-out refuses as an unreadable one always did (taking it for absent would grant), and a
// message is dropped. The counts stay plain: changed by HINCRBY inside the scripts, they cannot
// be signed there, and a forged count locks out or lets a few more guesses through, which
// deleting the key does as well.
// Sign-in limits are counted by scripts, each one atomic, on the Redis server's clock, so
// instances with different clocks count alike.
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/biz/biz_error.hpp"
#include "base/config/config.hpp"
#include "base/ctx/token.hpp"
#include "base/global/global.hpp"
#include "base/mysql/pool.hpp"
#include "base/utils/md5.hpp"
#include "base/utils/periodic_tasks.hpp"
#include "server/cluster/shared_state.hpp"
#include "server/cluster/state_signer.hpp"
#include "base/redis/client.hpp"

namespace server::cluster {

namespace {

namespace rds = ::base::redis;
using Clock = std::chrono::steady_clock;
using Limiter = sys::SignInLimiter;

constexpr std::size_t kMaxCaptchaId = 64;  // longer ids were never issued
constexpr std::size_t kMaxLocalCodes = 100000;

using base::utils::Hex;

std::string RandomHex(std::size_t bytes) {
  std::string b(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("RAND_bytes failed");
  return Hex(b);
}

std::int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::uint64_t> ParseId(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// ------------------------------------------------------------------------------------ Link

// The shared Redis: a pool of connections for commands and one subscriber for the channel.
class Link {
 public:
  using Handler = std::function<void(std::string_view topic, std::uint64_t id)>;
  using StateHandler = std::function<void(bool subscribed)>;

  Link(const base::config::Redis& redis, const base::config::Cluster& cluster, std::string_view secret,
       const RedisTiming& timing)
      : signer_(secret),
        prefix_(cluster.KeyPrefix),
        channel_(cluster.KeyPrefix + "changes"),
        sender_(RandomHex(8)),
        endpoint_{redis.Host, redis.Port, redis.Password, redis.Db},
        settings_(Settings(timing)),
        cli_(endpoint_, settings_),
        timing_(timing) {}

  // Starts listening; the handlers must be registered before.
  void Start() {
    subscriber_ = std::make_unique<rds::Subscriber>(
        endpoint_, settings_, channel_, [this](std::string_view payload) { Dispatch(payload); },
        [this](bool subscribed) { StateChanged(subscribed); },
        rds::Subscriber::Timing{timing_.retry, timing_.heartbeat});
  }
  // Stops the subscriber (no handler runs afterwards).
  void Stop() { subscriber_.reset(); }

  void OnMessage(Handler h) { handlers_.push_back(std::move(h)); }
  void OnState(StateHandler h) { stateHandlers_.push_back(std::move(h)); }

  std::string Key(std::string_view rest) const { return prefix_ + std::string(rest); }
  const std::string& Channel() const { return channel_; }
  const std::string& Sender() const { return sender_; }
  const StateSigner& Signer() const { return signer_; }
  std::string Payload(std::string_view topic, std::uint64_t id) const {
    return signer_.Sign(channel_, std::string(topic) + " " + std::to_string(id) + " " + sender_);
  }

  // One command; an unreachable Redis (or any failure of it) is the clear business error.
  rds::Reply Run(const std::vector<std::string>& args) {
    try {
      return cli_.Command(args);
    } catch (const rds::Error& e) {
      throw StateUnavailable(e.what());
    }
  }

 private:
  static rds::ClientSettings Settings(const RedisTiming& t) {
    rds::ClientSettings s;
    s.connectTimeout = t.connectTimeout;
    s.ioTimeout = t.commandTimeout;
    s.commandTimeout = t.commandTimeout;
    s.poolTimeout = t.commandTimeout;
    s.maxConnections = 64;
    s.maxIdle = 32;
    return s;
  }

  void Dispatch(std::string_view message) {
    const std::optional<std::string> text = signer_.Open(channel_, message);
    if (!text) return;
    // "<topic> <id> <sender>"
    const std::string_view payload = *text;
    const auto a = payload.find(' ');
    const auto b = a == std::string_view::npos ? a : payload.find(' ', a + 1);
    if (b == std::string_view::npos) return;
    if (payload.substr(b + 1) == sender_) return;  // our own change, already applied here
    auto id = ParseId(payload.substr(a + 1, b - a - 1));
    if (!id) return;
    for (auto& h : handlers_) h(payload.substr(0, a), *id);
  }

  void StateChanged(bool subscribed) {
    if (subscribed)
      base::global::Log().Info(fmt::format("集群共享状态: 已订阅 {}", channel_));
    else
      base::global::Log().Warn(fmt::format("集群共享状态: 与 Redis {} 的订阅中断, 正在重连", endpoint_.Address()));
    for (auto& h : stateHandlers_) h(subscribed);
  }

  const StateSigner signer_;
  const std::string prefix_;
  const std::string channel_;
  const std::string sender_;  // tells our own messages from the others'
  const rds::Endpoint endpoint_;
  const rds::ClientSettings settings_;
  rds::Client cli_;
  const RedisTiming timing_;
  std::vector<Handler> handlers_;
  std::vector<StateHandler> stateHandlers_;
  std::unique_ptr<rds::Subscriber> subscriber_;
};

// ----------------------------------------------------------------------- permission codes

std::string EncodeCodes(std::int64_t expiresMs, const std::vector<std::string>& codes) {
  std::string out = std::to_string(expiresMs);
  out += '\n';
  for (const auto& c : codes) {
    out += std::to_string(c.size());
    out += ':';
    out += c;
  }
  return out;
}

struct SavedCodes {
  std::int64_t expiresMs = 0;
  std::vector<std::string> codes;
};

std::optional<SavedCodes> DecodeCodes(std::string_view s) {
  const auto nl = s.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  SavedCodes out;
  auto [e, ec] = std::from_chars(s.data(), s.data() + nl, out.expiresMs);
  if (ec != std::errc() || e != s.data() + nl) return std::nullopt;
  std::string_view rest = s.substr(nl + 1);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::size_t len = 0;
    auto [le, lec] = std::from_chars(rest.data(), rest.data() + colon, len);
    if (lec != std::errc() || le != rest.data() + colon || len > rest.size() - colon - 1) return std::nullopt;
    out.codes.emplace_back(rest.substr(colon + 1, len));
    rest.remove_prefix(colon + 1 + len);
  }
  return out;
}

// The codes live in Redis; each instance answers from a copy for at most `codesFresh`, dropped at
// once when the channel says the account's codes changed or when the channel was lost. The copy
// also holds when the account was last removed (revoked:<id>) and until when it has signed-out
// tokens (signouts:<id>), read in the same exchange, so neither check of a guarded request costs
// a round trip of its own; only the tokens of an account that signed one out are looked up, each
// once per copy.
class RedisPermissions final : public base::ctx::PermissionCodeRegistry {
 public:
  RedisPermissions(Link& link, std::chrono::minutes lifetime, std::chrono::milliseconds fresh)
      : link_(link), lifetime_(lifetime), fresh_(fresh) {
    link_.OnMessage([this](std::string_view topic, std::uint64_t id) {
      if (topic != kTopic) return;
      Forget(id);
      Changed(id);
    });
    link_.OnState([this](bool) { ForgetAll(); });
  }

  bool HasCode(std::uint64_t accountId, std::string_view code) override {
    return Grants(accountId, [&](const Entry& e) {
      if (!e.codes || WallMs() >= e.expiresMs) return false;
      return std::find(e.codes->begin(), e.codes->end(), code) != e.codes->end();
    });
  }

  bool Revoked(std::uint64_t accountId, std::int64_t issuedAtUnix, std::string_view token) override {
    std::optional<std::string> digest;  // only for a token older than a revocation that kept one
    // A token carries whole seconds: one issued in the second of the removal may be older than it.
    return !Grants(accountId, [&](const Entry& e) {
      if (e.revokedAtMs == 0 || issuedAtUnix > e.revokedAtMs / 1000) return true;
      if (e.kept.empty()) return false;
      if (!digest) digest = base::ctx::TokenDigest(token);
      return e.kept == *digest;
    });
  }

  bool Kept(std::uint64_t accountId, std::string_view token) override {
    std::optional<std::string> digest;  // only when a token was kept
    return Grants(accountId, [&](const Entry& e) {
      if (e.kept.empty()) return false;
      if (!digest) digest = base::ctx::TokenDigest(token);
      return e.kept == *digest;
    });
  }

  void Remove(std::uint64_t accountId) override {
    const auto life = std::chrono::duration_cast<std::chrono::milliseconds>(lifetime_);
    Forget(accountId);
    link_.Run({"EVAL", std::string(kRemoveAndPublish), "3", Key(accountId), RevokedKey(accountId),
               KeptKey(accountId), Signed(RevokedKey(accountId), std::to_string(WallMs())),
               std::to_string(life.count()), link_.Channel(), link_.Payload(kTopic, accountId)});
    Forget(accountId);  // a read that raced the removal must not stay
    Changed(accountId);
  }

  void RevokeOthers(std::uint64_t accountId, std::string_view keep) override {
    const auto life = std::chrono::duration_cast<std::chrono::milliseconds>(lifetime_);
    Forget(accountId);
    link_.Run({"EVAL", std::string(kRevokeOthersAndPublish), "2", RevokedKey(accountId), KeptKey(accountId),
               Signed(RevokedKey(accountId), std::to_string(WallMs())),
               Signed(KeptKey(accountId), base::ctx::TokenDigest(keep)), std::to_string(life.count()),
               link_.Channel(), link_.Payload(kTopic, accountId)});
    Forget(accountId);
    Changed(accountId);
  }

  using base::ctx::PermissionCodeRegistry::UpdateCodes;
  // Read, then replaced only if nobody wrote the codes in between (else read again): a sign-in
  // saving codes meanwhile keeps its own, and its expiry.
  void UpdateCodes(std::uint64_t accountId, const CodeSource& source) override {
    std::optional<std::vector<std::string>> codes;  // read once, for a signed-in account only
    for (int attempt = 0; attempt < 3; ++attempt) {
      const rds::Reply r = link_.Run({"GET", Key(accountId)});
      if (r.type != rds::Reply::Type::Text) return;  // not signed in (or expired)
      const std::optional<std::string> text = link_.Signer().Open(Key(accountId), r.text);
      const std::optional<SavedCodes> saved = text ? DecodeCodes(*text) : std::nullopt;
      if (!saved || saved->expiresMs <= WallMs()) return;  // refuses already
      if (!codes) codes = source();
      Forget(accountId);
      const rds::Reply set = link_.Run({"EVAL", std::string(kReplaceAndPublish), "1", Key(accountId), r.text,
                                        Signed(Key(accountId), EncodeCodes(saved->expiresMs, *codes)), link_.Channel(),
                                        link_.Payload(kTopic, accountId)});
      Forget(accountId);
      if (set.type == rds::Reply::Type::Integer && set.integer == 1) {
        Changed(accountId);
        return;
      }
    }
    // Written by others three times over: by sign-ins, each with the codes of its moment.
  }

  void SaveCodes(std::uint64_t accountId, std::vector<std::string> codes) override {
    const auto life = std::chrono::duration_cast<std::chrono::milliseconds>(lifetime_);
    const std::int64_t now = WallMs();
    const std::int64_t expires = now + life.count();
    // A removal in this very second is moved back to the second before, so the new sign-in's
    // token (whole seconds) is not taken for an old one; so is a stamp that does not open, which
    // would refuse the new token as well. Only if the stamp is still the one read here: a removal
    // meanwhile stays as it is.
    const std::string revoked = RevokedKey(accountId);
    std::string stamp, moved;
    if (const rds::Reply r = link_.Run({"GET", revoked}); r.type == rds::Reply::Type::Text) {
      const std::int64_t second = now / 1000;
      const std::optional<std::int64_t> at = OpenStamp(revoked, r.text);
      if (!at || *at / 1000 >= second) {
        stamp = r.text;
        moved = Signed(revoked, std::to_string(second * 1000 - 1));
      }
    }
    Forget(accountId);
    link_.Run({"EVAL", std::string(kSaveAndPublish), "2", Key(accountId), revoked,
               Signed(Key(accountId), EncodeCodes(expires, codes)), std::to_string(life.count()), link_.Channel(),
               link_.Payload(kTopic, accountId), stamp, moved});
    Changed(accountId);
  }

  void SignOut(std::uint64_t accountId, std::string_view token, std::int64_t expiresAtUnix) override {
    // A token is valid through the second of its expiry.
    const std::int64_t untilMs = (expiresAtUnix + 1) * 1000;
    const std::int64_t left = untilMs - WallMs();
    if (left <= 0) return;  // refused as expired already
    Forget(accountId);
    const std::string entry = SignedOutKey(base::ctx::TokenDigest(token)), mark = SignOutsKey(accountId);
    const std::string until = std::to_string(untilMs);
    link_.Run({"EVAL", std::string(kSignOutAndPublish), "2", entry, mark, until, std::to_string(left), link_.Channel(),
               link_.Payload(kTopic, accountId), Signed(entry, until), Signed(mark, until)});
    Forget(accountId);  // a read that raced the sign-out must not stay
    Changed(accountId);
  }

  // An account without a signed-out token is answered by its copy, without a digest. Otherwise each
  // token is looked up once per copy: a signed-out one stays so, and a sign-out heard on the
  // channel drops the copy with what it learnt.
  bool SignedOut(std::uint64_t accountId, std::string_view token) override {
    bool copied = false;  // a copy serves
    const Entry e = Load(accountId, &copied);
    if (WallMs() >= e.signOutsUntilMs) return false;
    const std::string digest = base::ctx::TokenDigest(token);
    TokenAnswers& answers = *e.tokens;
    {
      std::lock_guard lock(answers.mu);
      if (auto it = answers.known.find(digest); it != answers.known.end()) return it->second;
    }
    const std::string entry = SignedOutKey(digest);
    const rds::Reply r = link_.Run({"GET", entry});
    // One that does not open is logged and refuses all the same: taken for absent, it would grant.
    if (r.type == rds::Reply::Type::Text) (void)link_.Signer().Open(entry, r.text);
    const bool out = r.type != rds::Reply::Type::Nil;
    std::lock_guard lock(answers.mu);
    if (answers.known.size() >= kMaxTokensPerCopy) answers.known.clear();
    answers.known.emplace(digest, out);
    return out;
  }

 private:
  static constexpr std::string_view kTopic = "codes";
  // Drops the codes and any kept token, stamps the removal (kept one token lifetime, as long as
  // a token it refuses can live) and tells the others, in one exchange.
  static constexpr std::string_view kRemoveAndPublish =
      "redis.call('DEL', KEYS[1], KEYS[3]) redis.call('SET', KEYS[2], ARGV[1], 'PX', ARGV[2]) "
      "redis.call('PUBLISH', ARGV[3], ARGV[4]) return 1";
  // Stamps the revocation with the token it keeps, both one token lifetime, and tells the others.
  // ARGV: the stamp (Unix ms), the kept token's digest, the lifetime (ms), channel, message.
  static constexpr std::string_view kRevokeOthersAndPublish =
      "redis.call('SET', KEYS[2], ARGV[2], 'PX', ARGV[3]) redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[3]) "
      "redis.call('PUBLISH', ARGV[4], ARGV[5]) return 1";
  // Replaces the codes if they are still ARGV[1], keeping their time to live, and tells the
  // others; 0 when they changed.
  static constexpr std::string_view kReplaceAndPublish =
      "if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end "
      "redis.call('SET', KEYS[1], ARGV[2], 'KEEPTTL') redis.call('PUBLISH', ARGV[3], ARGV[4]) return 1";
  // Saves the codes and tells the others; the removal stamp becomes ARGV[6] if it still is ARGV[5]
  // (see SaveCodes).
  static constexpr std::string_view kSaveAndPublish =
      "redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) "
      "if ARGV[5] ~= '' and redis.call('GET', KEYS[2]) == ARGV[5] then "
      "redis.call('SET', KEYS[2], ARGV[6], 'PX', ARGV[2]) end "
      "redis.call('PUBLISH', ARGV[3], ARGV[4]) return 1";
  // Records the token, keeps the account's last sign-out expiry (never lowering it) and tells the
  // others, in one exchange. ARGV: that expiry (Unix ms), the time left (ms), channel, message,
  // and the two values signed. The expiry stored is read from its signed text unchecked (a
  // script cannot check a MAC): one forged high stays, and then does not open when read, which
  // has every token of the account looked up.
  static constexpr std::string_view kSignOutAndPublish =
      "redis.call('SET', KEYS[1], ARGV[5], 'PX', ARGV[2]) "
      "local v = redis.call('GET', KEYS[2]) "
      "local last = 0 "
      "if v and string.sub(v, 1, 3) == 's1.' then last = tonumber(string.sub(v, 69)) or 0 end "
      "if tonumber(ARGV[1]) > last then redis.call('SET', KEYS[2], ARGV[6], 'PX', ARGV[2]) end "
      "redis.call('PUBLISH', ARGV[3], ARGV[4]) return 1";
  // The script reads the signer's value form by hand ('s1.', text from the 69th character).
  static_assert(StateSigner::kValuePrefix == "s1." && StateSigner::kTextOffset == 68);
  static constexpr std::size_t kMaxTokensPerCopy = 1000;
  using List = std::shared_ptr<const std::vector<std::string>>;
  // What a copy has learnt of single tokens of an account with signed-out ones (digest -> signed
  // out); it goes with the copy, so a sign-out heard on the channel drops it too.
  struct TokenAnswers {
    std::mutex mu;
    std::unordered_map<std::string, bool> known;
  };
  struct Entry {
    List codes;  // null: none saved (or unreadable)
    std::int64_t expiresMs = 0;
    std::int64_t revokedAtMs = 0;  // 0: not removed within a token lifetime
    std::int64_t signOutsUntilMs = 0;  // 0: no token of the account signed out within a lifetime
    std::shared_ptr<TokenAnswers> tokens;  // set when signOutsUntilMs is
    std::string kept;  // the digest of the token the last revocation kept; empty: none
    Clock::time_point freshUntil;
  };

  std::string Key(std::uint64_t id) const { return link_.Key("codes:" + std::to_string(id)); }
  std::string RevokedKey(std::uint64_t id) const { return link_.Key("revoked:" + std::to_string(id)); }
  std::string SignOutsKey(std::uint64_t id) const { return link_.Key("signouts:" + std::to_string(id)); }
  std::string KeptKey(std::uint64_t id) const { return link_.Key("kept:" + std::to_string(id)); }
  std::string SignedOutKey(std::string_view digest) const { return link_.Key("signedout:" + std::string(digest)); }

  // Only a grant is answered from the copy: a sign-in through another instance may be newer than
  // the copy while its message is still on the way, and its very next request may land here, so
  // a refusal is read again from Redis.
  template <class P>
  bool Grants(std::uint64_t id, P grants) {
    bool copied = false;
    if (grants(Load(id, &copied))) return true;
    return copied && grants(Load(id, nullptr));
  }

  // A positive Unix-ms stamp as written by the scripts above, or nothing.
  static std::optional<std::int64_t> StampMs(const std::string& t) {
    std::int64_t at = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), at);
    if (ec != std::errc() || end != t.data() + t.size() || at <= 0) return std::nullopt;
    return at;
  }
  // The stamp a value signed for `key` holds; nothing for one that does not open (logged).
  std::optional<std::int64_t> OpenStamp(const std::string& key, const std::string& value) const {
    const std::optional<std::string> text = link_.Signer().Open(key, value);
    return text ? StampMs(*text) : std::nullopt;
  }
  std::string Signed(const std::string& key, std::string_view text) const { return link_.Signer().Sign(key, text); }

  // copied: answer from a fresh copy if there is one (and say so); null: read Redis.
  Entry Load(std::uint64_t id, bool* copied) {
    const auto now = Clock::now();
    std::uint64_t epoch;
    {
      std::lock_guard lock(mu_);
      if (auto it = local_.find(id); it != local_.end()) {
        if (copied && now < it->second.freshUntil) {
          *copied = true;
          return it->second;
        }
        local_.erase(it);
      }
      epoch = epoch_;
    }
    rds::Reply r = link_.Run({"MGET", Key(id), RevokedKey(id), SignOutsKey(id), KeptKey(id)});
    Entry e;
    e.freshUntil = now + fresh_;
    if (r.type == rds::Reply::Type::Array && r.items.size() == 4) {
      // A kept token that does not open keeps none.
      if (r.items[3].type == rds::Reply::Type::Text)
        e.kept = link_.Signer().Open(KeptKey(id), r.items[3].text).value_or("");
      if (r.items[0].type == rds::Reply::Type::Text) {
        const std::optional<std::string> text = link_.Signer().Open(Key(id), r.items[0].text);
        if (auto saved = text ? DecodeCodes(*text) : std::nullopt) {
          e.codes = std::make_shared<const std::vector<std::string>>(std::move(saved->codes));
          e.expiresMs = saved->expiresMs;
        }
      }
      if (r.items[1].type == rds::Reply::Type::Text) {
        // An unreadable stamp refuses: better a new sign-in than a revoked token passing.
        e.revokedAtMs = OpenStamp(RevokedKey(id), r.items[1].text).value_or(WallMs());
      }
      if (r.items[2].type == rds::Reply::Type::Text) {
        // An unreadable one has every token of the account looked up, for a lifetime.
        e.signOutsUntilMs =
            OpenStamp(SignOutsKey(id), r.items[2].text)
                .value_or(WallMs() + std::chrono::milliseconds(lifetime_).count());
        e.tokens = std::make_shared<TokenAnswers>();
      }
    }
    std::lock_guard lock(mu_);
    // A change heard while reading may be newer than what was read: keep nothing then.
    if (epoch == epoch_) {
      if (local_.size() >= kMaxLocalCodes) local_.clear();
      local_[id] = e;
    }
    return e;
  }

  void Forget(std::uint64_t id) {
    std::lock_guard lock(mu_);
    local_.erase(id);
    ++epoch_;
  }
  void ForgetAll() {
    std::lock_guard lock(mu_);
    local_.clear();
    ++epoch_;
  }

  Link& link_;
  const std::chrono::minutes lifetime_;
  const std::chrono::milliseconds fresh_;
  std::mutex mu_;
  std::unordered_map<std::uint64_t, Entry> local_;
  std::uint64_t epoch_ = 0;  // counts changes heard; a read spanning one is not kept
};

// ---------------------------------------------------------------------------------- captchas

class RedisCaptchas final : public base::captcha::AnswerStore {
 public:
  explicit RedisCaptchas(Link& link) : link_(link) {}

  // Only the answer's keyed digest is stored: reading Redis does not tell the answer.
  void Set(std::string id, std::string answer) override {
    const std::string key = link_.Key("captcha:" + id);
    link_.Run({"SET", key, link_.Signer().AnswerDigest(key, answer), "EX",
               std::to_string(base::captcha::kLifetime.count())});
  }

  bool Verify(std::string_view id, std::string_view answer) override {
    if (id.empty() || answer.empty() || id.size() > kMaxCaptchaId) return false;
    const std::string key = link_.Key("captcha:" + std::string(id));
    rds::Reply r = link_.Run({"GETDEL", key});
    return r.type == rds::Reply::Type::Text && link_.Signer().AnswerMatches(key, r.text, answer);
  }

  // The digest is all there is: the answer is found by trying every one a captcha can have.
  std::optional<std::string> Peek(std::string_view id) const override {
    if (id.empty() || id.size() > kMaxCaptchaId) return std::nullopt;
    const std::string key = link_.Key("captcha:" + std::string(id));
    rds::Reply r = link_.Run({"GET", key});
    if (r.type != rds::Reply::Type::Text) return std::nullopt;
    return link_.Signer().FindAnswer(key, r.text, base::captcha::kDigits);
  }

 private:
  Link& link_;
};

// ------------------------------------------------------------------------------ sign-in limits

// Times in milliseconds of the Redis server's clock. The scripts answer 0 (admitted), the wait in
// milliseconds (refused), or -1: held back only by attempts in flight (Begin polls again).
constexpr std::string_view kLimitPrelude = R"(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local function num(key, field)
  local v = redis.call('HGET', key, field)
  if v then return tonumber(v) end
  return 0
end
)";

// KEYS: account, address. ARGV: failuresBeforeLock, addressFailures.
constexpr std::string_view kAddressCheck = R"(
local af, ai, ae = num(KEYS[2], 'f'), num(KEYS[2], 'i'), num(KEYS[2], 'e')
if now >= ae then af = 0 end
if af >= tonumber(ARGV[2]) then return math.max(ae - now, 1) end
)";

// ARGV 3: addressWindow ms, 4: forgetAfter ms.
constexpr std::string_view kBeginBody = R"(
local f, i, l = num(KEYS[1], 'f'), num(KEYS[1], 'i'), num(KEYS[1], 'l')
if now < l then return l - now end
if ai > 0 and af + ai >= tonumber(ARGV[2]) then return -1 end
if i > 0 and f + i >= tonumber(ARGV[1]) then return -1 end
redis.call('HINCRBY', KEYS[1], 'i', 1)
redis.call('PEXPIRE', KEYS[1], ARGV[4])
local ae = num(KEYS[2], 'e')
if now >= ae then
  ae = now + tonumber(ARGV[3])
  redis.call('HSET', KEYS[2], 'f', 0, 'e', ae)
end
redis.call('HINCRBY', KEYS[2], 'i', 1)
redis.call('PEXPIRE', KEYS[2], ae - now + tonumber(ARGV[3]))
return 0
)";

// ARGV: outcome (0 nothing, 1 failed, 2 succeeded), failuresBeforeLock, firstLock ms,
// longestLock ms, forgetAfter ms, addressWindow ms.
constexpr std::string_view kFinishBody = R"(
local outcome, limit = tonumber(ARGV[1]), tonumber(ARGV[2])
local i = num(KEYS[1], 'i')
if i > 0 then redis.call('HINCRBY', KEYS[1], 'i', -1) i = i - 1 end
local f = num(KEYS[1], 'f')
if outcome == 1 then
  f = f + 1
  redis.call('HSET', KEYS[1], 'f', f)
  if f >= limit then
    local lock = math.min(tonumber(ARGV[3]) * math.pow(2, math.min(f - limit, 40)), tonumber(ARGV[4]))
    redis.call('HSET', KEYS[1], 'l', now + lock)
  end
  redis.call('PEXPIRE', KEYS[1], ARGV[5])
elseif outcome == 2 then
  f = 0
  redis.call('HSET', KEYS[1], 'f', 0, 'l', 0)
end
if f == 0 and i == 0 then redis.call('DEL', KEYS[1]) end
local ai = num(KEYS[2], 'i')
if ai > 0 then redis.call('HINCRBY', KEYS[2], 'i', -1) ai = ai - 1 end
local af = num(KEYS[2], 'f')
if outcome == 1 then
  local ae = num(KEYS[2], 'e')
  if now >= ae then
    ae = now + tonumber(ARGV[6])
    af = 0
    redis.call('HSET', KEYS[2], 'e', ae)
  end
  af = af + 1
  redis.call('HSET', KEYS[2], 'f', af)
  redis.call('PEXPIRE', KEYS[2], ae - now + tonumber(ARGV[6]))
end
if af == 0 and ai == 0 then redis.call('DEL', KEYS[2]) end
return 0
)";

std::string Ms(std::chrono::seconds s) { return std::to_string(std::chrono::milliseconds(s).count()); }

class RedisLimiter final : public Limiter {
 public:
  RedisLimiter(Link& link, Settings settings)
      : link_(link),
        s_(Normalized(settings)),
        addressWait_(std::string(kLimitPrelude) + std::string(kAddressCheck) + "return 0\n"),
        // The address's limit first, then the account's, as in one process; atomically.
        begin_(std::string(kLimitPrelude) + std::string(kAddressCheck) + std::string(kBeginBody)),
        finish_(std::string(kLimitPrelude) + std::string(kFinishBody)) {}

  int AddressWait(std::string_view address) override {
    const std::string addr = AddressKey(address);
    return Seconds(link_.Run({"EVAL", addressWait_, "2", addr, addr, std::to_string(s_.failuresBeforeLock),
                              std::to_string(s_.addressFailures)}));
  }

  // Held back by attempts in flight (on any instance), it asks again after a short pause that
  // grows to 100 ms: their ends are not announced.
  Attempt Begin(std::string_view account, std::string_view address) override {
    std::string key = link_.Key("limit:acct:" + Hex(AccountKey(account, address)));
    std::string addr = AddressKey(address);
    const auto deadline = Clock::now() + s_.inFlightWait;
    std::chrono::milliseconds pause(10);
    WaitingSlot slot(waiting_);
    for (;;) {
      const rds::Reply r = link_.Run({"EVAL", begin_, "2", key, addr, std::to_string(s_.failuresBeforeLock),
                                      std::to_string(s_.addressFailures), Ms(s_.addressWindow), Ms(s_.forgetAfter)});
      if (r.type != rds::Reply::Type::Integer || r.integer == 0) break;
      if (r.integer > 0) return Refused(Seconds(r));
      if (Clock::now() + pause > deadline || !slot.Take(s_.maxWaiting)) return HeldBack();
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
    return Admitted(this, std::move(key), std::move(addr));
  }

 protected:
  void Finish(const std::string& accountKey, const std::string& address, Outcome outcome) noexcept override {
    const char* o = outcome == Outcome::Failed ? "1" : outcome == Outcome::Succeeded ? "2" : "0";
    try {
      link_.Run({"EVAL", finish_, "2", accountKey, address, o, std::to_string(s_.failuresBeforeLock), Ms(s_.firstLock),
                 Ms(s_.longestLock), Ms(s_.forgetAfter), Ms(s_.addressWindow)});
    } catch (const std::exception& e) {
      // The attempt's in-flight mark expires with its key; a lost failure is one guess more.
      base::global::Log().Warn(fmt::format("登录限制计数未能写入 Redis: {}", e.what()));
    }
  }

 private:
  std::string AddressKey(std::string_view address) const { return link_.Key("limit:addr:" + std::string(address)); }

  static int Seconds(const rds::Reply& r) {
    if (r.type != rds::Reply::Type::Integer || r.integer <= 0) return 0;
    return std::max(1, static_cast<int>((r.integer + 999) / 1000));
  }

  // One of the attempts waiting in this instance, from its first pause on.
  class WaitingSlot {
   public:
    explicit WaitingSlot(std::atomic<int>& count) : count_(count) {}
    ~WaitingSlot() {
      if (taken_) --count_;
    }
    bool Take(int max) {
      if (taken_) return true;
      if (++count_ > max) {
        --count_;
        return false;
      }
      return taken_ = true;
    }

   private:
    std::atomic<int>& count_;
    bool taken_ = false;
  };

  Link& link_;
  const Settings s_;
  const std::string addressWait_, begin_, finish_;
  std::atomic<int> waiting_{0};
};

// ------------------------------------------------------------------------------ record changes

class RedisChanges final : public base::cache::RecordChanges {
 public:
  RedisChanges(Link& link, base::mysql::Pool& db, base::utils::PeriodicTasks& tasks, std::chrono::milliseconds recheck)
      : link_(link), db_(db) {
    // Before the handlers that wake it.
    sweeper_ = tasks.Every(recheck, [this] { SweepAll(); });
    link_.OnMessage([this](std::string_view topic, std::uint64_t id) {
      if (topic.starts_with(kTopicPrefix)) CloseHere(topic.substr(kTopicPrefix.size()), id);
    });
    // Messages sent while the channel was down are lost: compare with the database at once.
    link_.OnState([this](bool subscribed) {
      if (subscribed) sweeper_.RunNow();
    });
  }

  ~RedisChanges() override { sweeper_.Cancel(); }  // waits for a sweep still running

  void Watch(std::string kind, std::string versionsSql, Close close) override {
    std::unique_lock lock(mu_);
    Watcher& w = watchers_[kind];
    w.sql = std::move(versionsSql);
    w.close = std::move(close);
    lock.unlock();
    // Before anything is cached: every later change is a difference from this.
    Sweep(kind);
  }

  void Unwatch(std::string_view kind) override {
    std::lock_guard lock(mu_);
    if (auto it = watchers_.find(kind); it != watchers_.end()) watchers_.erase(it);
  }

  void Changed(std::string_view kind, std::uint64_t id) override {
    CloseHere(kind, id);
    try {
      link_.Run({"PUBLISH", link_.Channel(), link_.Payload(std::string(kTopicPrefix) + std::string(kind), id)});
    } catch (const std::exception& e) {
      // The record is written already; the others find the change at their next recheck.
      base::global::Log().Warn(fmt::format("记录变更通知未能发送 ({} {}): {}", kind, id, e.what()));
    }
  }

 private:
  static constexpr std::string_view kTopicPrefix = "rec:";
  struct Watcher {
    std::string sql;
    Close close;
    std::map<std::uint64_t, std::string> versions;
    bool primed = false;
  };

  void CloseHere(std::string_view kind, std::uint64_t id) {
    std::lock_guard lock(mu_);
    if (auto it = watchers_.find(kind); it != watchers_.end()) it->second.close(id);
  }

  void SweepAll() {
    std::vector<std::string> kinds;
    {
      std::lock_guard lock(mu_);
      for (auto& [k, w] : watchers_) kinds.push_back(k);
    }
    for (auto& k : kinds) Sweep(k);
  }

  // Reads the kind's versions and closes the cached connection of every record that changed, went
  // or came since the last read.
  void Sweep(const std::string& kind) {
    std::string sql;
    {
      std::lock_guard lock(mu_);
      auto it = watchers_.find(kind);
      if (it == watchers_.end()) return;
      sql = it->second.sql;
    }
    std::map<std::uint64_t, std::string> now;
    try {
      base::mysql::Result r = db_.Exec(sql, {});
      for (auto& row : r.rows) {
        if (row.size() < 2 || !row[0]) continue;
        if (auto id = ParseId(*row[0])) now[*id] = row[1].value_or("");
      }
    } catch (const std::exception& e) {
      base::global::Log().Warn(fmt::format("记录版本检查失败 ({}): {}", kind, e.what()));
      return;
    }
    std::lock_guard lock(mu_);
    auto it = watchers_.find(kind);
    if (it == watchers_.end()) return;
    Watcher& w = it->second;
    for (auto& [id, version] : w.versions) {
      auto n = now.find(id);
      if (n == now.end() || n->second != version) w.close(id);
    }
    // A record new since the last read may have changed after its connection was made: that
    // connection's version is unknown, so it goes too (at most one reconnect per new record).
    // Before the first read, every record is unknown.
    for (auto& [id, version] : now)
      if (!w.primed || !w.versions.contains(id)) w.close(id);
    w.versions = std::move(now);
    w.primed = true;
  }

  Link& link_;
  base::mysql::Pool& db_;
  std::mutex mu_;  // the watchers; held while a close runs, so Unwatch waits for it
  std::map<std::string, Watcher, std::less<>> watchers_;
  base::utils::PeriodicTasks::Handle sweeper_;  // every recheck, and at once after a reconnect
};

// ----------------------------------------------------------------------------------- the state

class RedisState final : public SharedState {
 public:
  RedisState(const base::config::Redis& redis, const base::config::Cluster& cluster, std::string_view secret,
             std::chrono::minutes lifetime, Limiter::Settings limits, base::mysql::Pool& db,
             base::utils::PeriodicTasks& tasks, RedisTiming timing)
      : link_(redis, cluster, secret, timing),
        permissions_(link_, lifetime, timing.codesFresh),
        captchas_(link_),
        limiter_(link_, limits),
        changes_(link_, db, tasks, timing.recheck) {
    link_.Start();
  }
  // The subscriber first: its handlers use the parts below.
  ~RedisState() override { link_.Stop(); }

  base::ctx::PermissionCodeRegistry& Permissions() override { return permissions_; }
  base::captcha::AnswerStore& Captchas() override { return captchas_; }
  sys::SignInLimiter& Limiter() override { return limiter_; }
  base::cache::RecordChanges& Changes() override { return changes_; }

 private:
  Link link_;
  RedisPermissions permissions_;
  RedisCaptchas captchas_;
  RedisLimiter limiter_;
  RedisChanges changes_;
};

}  // namespace

std::unique_ptr<SharedState> NewRedisState(const base::config::Redis& redis, const base::config::Cluster& cluster,
                                           std::string_view secret, std::chrono::minutes codeLifetime,
                                           Limiter::Settings limits, base::mysql::Pool& db,
                                           base::utils::PeriodicTasks& tasks, RedisTiming timing) {
  return std::make_unique<RedisState>(redis, cluster, secret, codeLifetime, limits, db, tasks, timing);
}

}  // namespace server::cluster
