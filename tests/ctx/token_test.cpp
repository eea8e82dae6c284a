// Tokens and the permission check.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <thread>

#include <boost/json.hpp>

#include "base/biz/biz_error.hpp"
#include "base/ctx/permission.hpp"
#include "base/ctx/token.hpp"
#include "ctx/fake_context.hpp"

namespace ctx = base::ctx;
namespace td = base::ctx::token_detail;
using testing_ctx::FakeContext;

namespace {

// SetUp and Forge share this key, so a token forged with it has a valid signature and can be
// refused only for its header or claims.
constexpr const char* kKey = "test-signing-key";
// The functions ending in At take the time as an argument, so the lifetime tests work from this
// instant and never wait for the clock.
constexpr std::int64_t kIssued = 1'700'000'000;  // some fixed instant

class TokenTest : public ::testing::Test {
 protected:
  // The lifetime is given in minutes: 60 here becomes the 3600 seconds that the tests add to the
  // issue time.
  void SetUp() override { ctx::SetTokenSettings(kKey, 60); }
};

// A token made by hand: any header, any claims, any HMAC digest.
std::string Forge(const std::string& header, const std::string& claims, const std::string& key,
                  const EVP_MD* md = EVP_sha256()) {
  // The signature covers the encoded text of both parts with the dot between them, not the raw
  // JSON.
  std::string input = td::Base64UrlEncode(header) + "." + td::Base64UrlEncode(claims);
  // The buffer is large enough for any digest OpenSSL offers. HMAC reports the real length in len,
  // 32 bytes for SHA-256 and 48 for SHA-384, and only that many bytes are encoded.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
       mac, &len);
  return input + "." + td::Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), len));
}

const std::string kHs256 = R"({"alg":"HS256","typ":"JWT"})";
// Only the expiry varies. The account fields are valid, so a token refused with these claims fails
// for its expiry, header or key.
std::string Claims(std::int64_t exp) {
  return R"({"id":12,"username":"admin","exp":)" + std::to_string(exp) + "}";
}

TEST_F(TokenTest, RoundTripAndStandardForm) {
  std::string t = ctx::CreateTokenAt(12, "admin", kIssued);
  auto p = ctx::ParseTokenAt(t, kIssued + 1);
  ASSERT_TRUE(p) << p.Err;
  EXPECT_EQ(p.Account->Id, 12u);
  EXPECT_EQ(p.Account->Username, "admin");
  // header.payload.signature, the header naming HS256 and JWT, exp = issue + lifetime.
  auto d1 = t.find('.'), d2 = t.rfind('.');
  auto header = boost::json::parse(*td::Base64UrlDecode(t.substr(0, d1)));
  // The length d2 - d1 - 1 leaves out both dots, so exactly the middle part is decoded.
  auto claims = boost::json::parse(*td::Base64UrlDecode(t.substr(d1 + 1, d2 - d1 - 1)));
  EXPECT_EQ(header.at("alg"), "HS256");
  EXPECT_EQ(header.at("typ"), "JWT");
  // kIssued plus 60 minutes of 60 seconds each.
  EXPECT_EQ(claims.at("exp").to_number<std::int64_t>(), kIssued + 3600);
  // The same text a hand-made HS256 token over the same parts has.
  EXPECT_EQ(t.substr(d2 + 1), Forge(std::string(*td::Base64UrlDecode(t.substr(0, d1))),
                                    std::string(*td::Base64UrlDecode(t.substr(d1 + 1, d2 - d1 - 1))), kKey)
                                  .substr(d2 + 1));
}

// The expiry second itself still counts as valid: a token issued at kIssued passes at +3600 and is
// refused from +3601.
TEST_F(TokenTest, LifetimeBoundaries) {
  std::string t = ctx::CreateTokenAt(1, "a", kIssued);
  EXPECT_TRUE(ctx::ParseTokenAt(t, kIssued + 3599));
  EXPECT_TRUE(ctx::ParseTokenAt(t, kIssued + 3600));
  EXPECT_FALSE(ctx::ParseTokenAt(t, kIssued + 3601));
}

TEST_F(TokenTest, RefusedTokens) {
  struct Case {
    const char* name;
    std::string token;
  };
  const std::int64_t exp = kIssued + 3600;
  // From "alg none, signed anyway" to "claims not an object", each entry is signed with the right
  // key, so a refusal must come from the header or the claims and not from a bad signature. The
  // time claims are set against the parse time kIssued: "expired" ends one second before it, and
  // nbf and iat lie 60 seconds after it.
  const Case cases[] = {
      {"empty", ""},
      {"garbage", "abc"},
      {"four parts", ctx::CreateTokenAt(1, "a", kIssued) + ".x"},
      {"other key", Forge(kHs256, Claims(exp), "another-key")},
      {"alg none, no signature", td::Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                                     td::Base64UrlEncode(Claims(exp)) + "."},
      {"alg none, signed anyway", Forge(R"({"alg":"none"})", Claims(exp), kKey)},
      {"alg HS384", Forge(R"({"alg":"HS384","typ":"JWT"})", Claims(exp), kKey, EVP_sha384())},
      {"alg hs256 lower case", Forge(R"({"alg":"hs256"})", Claims(exp), kKey)},
      {"no alg", Forge(R"({"typ":"JWT"})", Claims(exp), kKey)},
      {"no exp", Forge(kHs256, R"({"id":12,"username":"admin"})", kKey)},
      {"exp as text", Forge(kHs256, R"({"id":12,"username":"admin","exp":"9999999999"})", kKey)},
      {"expired", Forge(kHs256, Claims(kIssued - 1), kKey)},
      {"nbf in the future", Forge(kHs256, R"({"id":1,"username":"a","exp":)" + std::to_string(exp) +
                                              R"(,"nbf":)" + std::to_string(kIssued + 60) + "}",
                                  kKey)},
      {"iat in the future", Forge(kHs256, R"({"id":1,"username":"a","exp":)" + std::to_string(exp) +
                                              R"(,"iat":)" + std::to_string(kIssued + 60) + "}",
                                  kKey)},
      {"id as text", Forge(kHs256, R"({"id":"12","username":"admin","exp":)" + std::to_string(exp) + "}", kKey)},
      {"negative id", Forge(kHs256, R"({"id":-1,"username":"admin","exp":)" + std::to_string(exp) + "}", kKey)},
      {"fractional id", Forge(kHs256, R"({"id":1.5,"username":"admin","exp":)" + std::to_string(exp) + "}", kKey)},
      {"username a number", Forge(kHs256, R"({"id":1,"username":7,"exp":)" + std::to_string(exp) + "}", kKey)},
      {"no username", Forge(kHs256, R"({"id":1,"exp":)" + std::to_string(exp) + "}", kKey)},
      {"claims not an object", Forge(kHs256, "[1]", kKey)},
      {"padded signature", ctx::CreateTokenAt(1, "a", kIssued) + "="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ctx::ParseTokenAt(c.token, kIssued);
    EXPECT_FALSE(p);
    // A refusal must also give a reason, whichever check failed.
    EXPECT_FALSE(p.Err.empty());
  }
  EXPECT_EQ(ctx::ParseTokenAt("", kIssued).Err, "token error");
  // Claims the system itself does not write are fine when in time.
  EXPECT_TRUE(ctx::ParseTokenAt(Forge(kHs256, R"({"id":1,"username":"a","exp":)" + std::to_string(exp) +
                                                  R"(,"nbf":)" + std::to_string(kIssued) + R"(,"iat":)" +
                                                  std::to_string(kIssued) + "}",
                                              kKey),
                                kIssued));
}

TEST_F(TokenTest, CreateWithoutKeyRaisesTokenCreationFailure) {
  ctx::SetTokenSettings("", 60);
  try {
    ctx::CreateToken(1, "a");
    // ADD_FAILURE records the failure without throwing, so a call that raises nothing is reported
    // here and does not reach the catch block.
    ADD_FAILURE() << "nothing raised";
  } catch (const base::biz::BizError& e) {
    EXPECT_EQ(e.Code(), 400);
    EXPECT_EQ(e.Error(), "token创建失败");
  }
  // ParseToken uses the real time, so the expiry is put a billion seconds after kIssued to keep
  // expiry from being the reason for the refusal.
  EXPECT_FALSE(ctx::ParseToken(Forge(kHs256, Claims(kIssued + 1'000'000'000), "")));
}

// Calls the permission interceptor directly, without an engine or a route. Each test has its own
// registry, so saved codes, removals and sign-outs do not carry over, while the token settings
// come from TokenTest's SetUp.
class PermissionTest : public TokenTest {
 protected:
  std::exception_ptr Check(FakeContext& c, ctx::ReqCtx& rc) { return check(rc); }
  // Declared before `check` because members are initialised in declaration order and the
  // interceptor is built from this registry.
  ctx::DefaultPermissionCodeRegistry registry{std::chrono::minutes(60)};
  ctx::HandlerInterceptorFunc check = ctx::PermissionHandler(registry);
  // The interceptor hands back its refusal as an exception_ptr, so it has to be rethrown to look
  // inside. Null means the request passed and gives false. An exception of another type leaves
  // this function and fails the test.
  static bool IsTokenError(const std::exception_ptr& e) {
    if (!e) return false;
    try {
      std::rethrow_exception(e);
    } catch (const base::biz::BizError& b) {
      return b.Code() == 501 && b.Error() == "token error";
    }
  }
};

TEST_F(PermissionTest, WhereTheTokenIsRead) {
  const std::string valid = ctx::CreateToken(7, "ops");
  struct Case {
    const char* name;
    std::string header;
    std::optional<std::string> query;
    bool pass;
  };
  // The header decides whenever it is present: a garbage header is refused even with a good token
  // in the query, and the query is read only when no header was sent.
  const Case cases[] = {
      {"no token", "", std::nullopt, false},
      {"header", valid, std::nullopt, true},
      {"query when the header is missing", "", valid, true},
      {"Bearer prefix is not removed", "Bearer " + valid, std::nullopt, false},
      {"a bad header wins over a good query", "garbage", valid, false},
      {"bad query", "", "garbage", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeContext c;
    // The name is in lower case here and capitalised in the other tests, so the lookup has to work
    // for both spellings.
    if (!tc.header.empty()) c.req.headers = {{"authorization", tc.header}};
    if (tc.query) c.req.query = {{"token", *tc.query}};
    auto rc = ctx::NewReqCtxWithWeb(c);
    auto err = Check(c, rc);
    if (tc.pass) {
      EXPECT_FALSE(err);
      // ASSERT and not EXPECT, because the next lines read through the optional.
      ASSERT_TRUE(rc.LoginAccount);
      EXPECT_EQ(rc.LoginAccount->Id, 7u);
      EXPECT_EQ(rc.LoginAccount->Username, "ops");
    } else {
      EXPECT_TRUE(IsTokenError(err));
      // A refused request must not keep an account, or later steps such as the log would treat it
      // as signed in.
      EXPECT_FALSE(rc.LoginAccount);
    }
  }
}

TEST_F(PermissionTest, OpenRoutesIgnoreTokensEntirely) {
  // Two tokens are needed: the garbage one shows that a bad token does no harm on an open route,
  // the valid one that a good token has no effect either.
  for (std::string token : {std::string("garbage"), ctx::CreateToken(7, "ops")}) {
    FakeContext c;
    c.req.headers = {{"Authorization", token}};
    auto rc = ctx::NewReqCtxWithWeb(c);
    rc.WithNeedToken(false);
    EXPECT_FALSE(Check(c, rc));
    EXPECT_FALSE(rc.LoginAccount) << "not even a valid token sets the account";
  }
}

TEST_F(PermissionTest, PermissionCodesMatchExactly) {
  // Account 21 holds two near misses for account:add: another action of the same resource, and the
  // same code with a capital letter. Neither may count as a match.
  registry.SaveCodes(21, {"account:del", "Account:add"});
  registry.SaveCodes(22, {"account:add"});
  auto route = ctx::NewPermission("account:add");
  // Builds a new request with a valid token for the account, so a refusal can come only from the
  // permission code.
  auto run = [&](std::uint64_t id) {
    FakeContext c;
    c.req.headers = {{"Authorization", ctx::CreateToken(id, "u")}};
    auto rc = ctx::NewReqCtxWithWeb(c);
    rc.WithRequiredPermission(route);
    return Check(c, rc);
  };
  EXPECT_TRUE(IsTokenError(run(21)));
  EXPECT_FALSE(run(22));
  EXPECT_TRUE(IsTokenError(run(23))) << "an account that never signed in holds no code";
  // A later sign-in replaces the list; removal takes effect at once.
  registry.SaveCodes(21, {"account:add"});
  // Each call of run creates a new token, but the permission codes come from the registry, so the
  // new list counts at once.
  EXPECT_FALSE(run(21));
  registry.Remove(21);
  EXPECT_TRUE(IsTokenError(run(21)));
}

TEST_F(PermissionTest, RemovedAccountsTokensAreRefusedEverywhere) {
  // The interceptor checks against the real clock, so the fixed kIssued cannot be used here. Token
  // times are whole seconds, hence the cast.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  // A null route asks for a token but no code, and `open` turns the token check off altogether.
  auto run = [&](const std::string& token, std::shared_ptr<const ctx::Permission> route, bool open = false) {
    FakeContext c;
    c.req.headers = {{"Authorization", token}};
    auto rc = ctx::NewReqCtxWithWeb(c);
    if (route) rc.WithRequiredPermission(route);
    if (open) rc.WithNeedToken(false);
    return Check(c, rc);
  };
  // This token is clearly older than the removal. The next one is issued at `now`, which can be
  // the very second of the removal, so its issue time alone cannot tell which came first.
  const std::string before = ctx::CreateTokenAt(31, "u", now - 5);
  const std::string sameSecond = ctx::CreateTokenAt(31, "u", now);
  registry.SaveCodes(31, {"account:add"});
  registry.Remove(31);  // disabled or deleted
  EXPECT_TRUE(IsTokenError(run(before, nullptr))) << "a route without a code";
  EXPECT_TRUE(IsTokenError(run(before, ctx::NewPermission("account:add"))));
  EXPECT_TRUE(IsTokenError(run(sameSecond, nullptr))) << "it may be older than the removal";
  EXPECT_FALSE(run(before, nullptr, true)) << "open routes stay open";
  EXPECT_FALSE(run(ctx::CreateTokenAt(32, "v", now - 5), nullptr)) << "other accounts are not touched";
  // Signed in again (even within the second of the removal): the new token passes, the old
  // ones stay refused.
  registry.SaveCodes(31, {});
  EXPECT_FALSE(run(ctx::CreateTokenAt(31, "u", now + 2), nullptr));
  // Issued at the same `now` as sameSecond, which was refused before SaveCodes. Once the account
  // has signed in again, a token of that second must pass, or a quick new sign-in would be locked
  // out.
  EXPECT_FALSE(run(ctx::CreateTokenAt(31, "u", now), nullptr)) << "a sign-in right after a removal";
  // Signing in again does not wipe out the removal: a token issued five seconds before it is still
  // refused.
  EXPECT_TRUE(IsTokenError(run(before, nullptr)));
}

// One signed-out token is refused on every route that takes a token, the account's other
// tokens and other accounts are not touched.
TEST_F(PermissionTest, ASignedOutTokenIsRefusedAndOnlyThatOne) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  // Backdated so that `out` and `other` have different issue times. The twin below covers the
  // harder case of equal ones.
  const std::string out = ctx::CreateTokenAt(41, "u", now - 10);
  const std::string other = ctx::CreateTokenAt(41, "u", now - 5);  // a second session of the account
  const std::string stranger = ctx::CreateTokenAt(42, "v", now - 10);
  // Signed in within the same second as `out`: a token of its own all the same.
  const std::string twin = ctx::CreateTokenAt(41, "u", now - 10);
  // Account, name and second are the same, yet the texts must differ, because sign-out works on
  // one token's text. If they were equal, signing out one session would end both.
  ASSERT_NE(twin, out);
  registry.SaveCodes(41, {"account:add"});
  registry.SaveCodes(42, {"account:add"});
  // Sends the token either in the query or in the header, so both ways in are checked against the
  // sign-out.
  auto run = [&](const std::string& token, std::shared_ptr<const ctx::Permission> route, bool inQuery = false) {
    FakeContext c;
    if (inQuery) c.req.query = {{"token", token}};
    else c.req.headers = {{"Authorization", token}};
    auto rc = ctx::NewReqCtxWithWeb(c);
    if (route) rc.WithRequiredPermission(route);
    return Check(c, rc);
  };
  // The token works before the sign-out, so the refusals after it can only come from SignOut.
  ASSERT_FALSE(run(out, nullptr));
  // The registry is given the token's own expiry, which tells it how long the sign-out has to be
  // remembered.
  registry.SignOut(41, out, ctx::ParseToken(out).ExpiresAt);
  EXPECT_TRUE(IsTokenError(run(out, nullptr))) << "a route without a code";
  EXPECT_TRUE(IsTokenError(run(out, ctx::NewPermission("account:add"))));
  EXPECT_TRUE(IsTokenError(run(out, nullptr, true))) << "the token in the query";
  EXPECT_FALSE(run(other, ctx::NewPermission("account:add"))) << "the account's other session";
  EXPECT_FALSE(run(twin, ctx::NewPermission("account:add"))) << "a session signed in the same second";
  EXPECT_FALSE(run(stranger, nullptr));
  EXPECT_TRUE(registry.HasCode(41, "account:add")) << "the codes stay for the other sessions";
}

// The list keeps a signed-out token through its expiry's second and drops it after: memory
// holds one entry per signed-out token still alive, nothing more.
TEST_F(TokenTest, SignedOutTokensAreForgottenOnceExpired) {
  // The list reads the time through the lambda, which refers to this variable, so assigning to it
  // moves the list's clock.
  std::int64_t now = kIssued;
  ctx::SignedOutTokens list([&] { return now; });
  const std::string a = ctx::CreateTokenAt(5, "u", kIssued);        // expires kIssued + 3600
  const std::string b = ctx::CreateTokenAt(5, "u", kIssued + 600);  // the same account, later
  const std::string c = ctx::CreateTokenAt(6, "w", kIssued);
  // All three tokens are parsed at kIssued + 601, when b has been issued and none has expired.
  // Parsing at the step's own time would fail in the later steps, where the tokens are past their
  // expiry.
  const auto expiry = [](const std::string& t) { return ctx::ParseTokenAt(t, kIssued + 601).ExpiresAt; };
  // The steps build on each other, because one list goes through all of them, so their order
  // cannot be changed. b expires at kIssued + 4200, which is why the last second tested for it is
  // kIssued + 4201.
  struct Step {
    const char* name;
    std::int64_t at;
    std::vector<std::pair<std::string, std::uint64_t>> add;
    std::vector<std::pair<std::string, bool>> holds;  // token, signed out?
    std::size_t size;
  } steps[] = {
      {"nothing yet", kIssued, {}, {{a, false}, {c, false}}, 0},
      {"a and c signed out", kIssued + 1, {{a, 5}, {c, 6}}, {{a, true}, {b, false}, {c, true}}, 2},
      {"b too", kIssued + 700, {{b, 5}}, {{a, true}, {b, true}}, 3},
      {"the last second of a and c", kIssued + 3600, {}, {{a, true}, {b, true}, {c, true}}, 3},
      {"a and c expired; b signed out again changes nothing", kIssued + 3601, {{b, 5}}, {{a, false}, {b, true}, {c, false}}, 1},
      {"b expired: the account's entries go at its next request", kIssued + 4201, {}, {{b, false}}, 0},
      {"a token already expired is not kept", kIssued + 4202, {{a, 5}}, {{a, false}}, 0},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    // The clock moves before anything is added, so Add already sees the step's time. That is what
    // keeps the expired token of the last step out of the list.
    now = st.at;
    for (const auto& [token, account] : st.add) list.Add(account, token, expiry(token));
    for (const auto& [token, out] : st.holds) {
      // Token c belongs to account 6, a and b to account 5.
      const std::uint64_t account = token == c ? 6 : 5;
      EXPECT_EQ(list.Contains(account, token), out);
      EXPECT_FALSE(list.Contains(account + 100, token)) << "another account's token of the same text";
    }
    // Size is read after the Contains calls on purpose. In the "b expired" step nothing is added,
    // and the entry is dropped only when its account is asked about.
    EXPECT_EQ(list.Size(), st.size);
  }
  EXPECT_EQ(ctx::TokenDigest(a).size(), 64u);
  EXPECT_NE(ctx::TokenDigest(a), ctx::TokenDigest(b));
}

TEST(PermissionRegistry, ConcurrentSignInsKeepEveryAccountsCodes) {
  ctx::DefaultPermissionCodeRegistry reg(std::chrono::minutes(60));
  // Asking for or removing an account the registry has never seen must be harmless: the answer is
  // false and nothing is raised.
  EXPECT_FALSE(reg.HasCode(1, "x"));
  reg.Remove(1);  // nothing to remove yet
  constexpr int kThreads = 16;
  // Counts the threads that have started. Each one spins until all 16 are there, so that the
  // SaveCodes calls overlap as much as possible and do not run one after another.
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop changes it while the threads run. The captures by
    // reference are fine because all threads are joined before those variables go away.
    ts.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      reg.SaveCodes(static_cast<std::uint64_t>(i), {"code:" + std::to_string(i)});
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(reg.HasCode(static_cast<std::uint64_t>(i), "code:" + std::to_string(i))) << i;
    // Each account must hold its own code and not its neighbour's: account 3 has code:3 but not
    // code:4. This would show lists mixed up between accounts, not only lost ones.
    EXPECT_FALSE(reg.HasCode(static_cast<std::uint64_t>(i), "code:" + std::to_string(i + 1)));
  }
}

}  // namespace
