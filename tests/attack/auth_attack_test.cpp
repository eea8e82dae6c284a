// Getting in without a right: tokens made or altered by hand, tokens of accounts since disabled or
// deleted or whose password changed since, and the terminal's WebSocket upgrade. Every refusal is the one "token error" answer
// (or the terminal's "没有权限") and leaves the console database as it was.
#include <gtest/gtest.h>

#include "attack/attack_fixture.hpp"
#include "support/ws_client.hpp"

namespace {

using attack::Answer;
using attack::B64;
using attack::Fingerprint;
using attack::MakeToken;
using attack::Now;
using login_test::kJwtKey;

using attack::Attack;

// The honest header. Cases that keep it vary only the claims, the key or the signature, so the
// algorithm cannot be what gets them refused.
const std::string kHs256 = R"({"alg":"HS256","typ":"JWT"})";

// Claims of the same account the valid token names, so a refusal is not about who is asking. The
// extra text is put in raw before the closing brace and must therefore bring its own leading
// comma: ,"nbf":5 gives {"exp":...,"id":1,"username":"admin","nbf":5}.
std::string Claims(std::int64_t exp, const std::string& extra = "") {
  return R"({"exp":)" + std::to_string(exp) + R"(,"id":1,"username":"admin")" + extra + "}";
}
// Signs with kJwtKey itself. Together with kHs256 this makes a signature that is right for its
// input, which leaves the claims as the only ground for refusing such a token.
std::string SignHs256(const std::string& input) { return attack::Mac(EVP_sha256(), kJwtKey, input); }

// Guarded routes each token is tried on: without a code, with one, by header and by query.
struct Target {
  // The path may already hold a query string; whoever adds a token to it has to look for that
  // first.
  std::string method, path, body;
};
// Reads and writes are mixed on purpose. A write that got through, such as adding "intruder" or
// removing account 1, would show in the Fingerprint comparison even if its answer looked like a
// refusal.
std::vector<Target> GuardedTargets() {
  return {
      {"GET", "/api/sys/accounts", ""},
      {"GET", "/api/projects", ""},
      {"GET", "/api/dbs/1/exec-sql?sql=DELETE%20FROM%20t_sys_account", ""},
      {"POST", "/api/sys/accounts", R"({"username":"intruder","password":"Intruder-123456"})"},
      {"DELETE", "/api/sys/accounts/1", ""},
      {"PUT", "/api/sys/accounts/change-status/1/-1", ""},
      {"POST", "/api/projects", R"({"name":"p","remark":"r"})"},
  };
}

TEST_F(Attack, TokensMadeOrAlteredByHandAreRefused) {
  const std::int64_t now = Now();
  // Holding the codes of the targets: their refusals below are the tokens' doing.
  const std::string valid = S().SignedIn(1, "admin", {"account:list", "account:add", "account:del", "project:save",
                                                      "db:sql:read", "db:sql:write"});
  std::string flipped = valid;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  const std::string payload = valid.substr(valid.find('.') + 1, valid.rfind('.') - valid.find('.') - 1);
  struct Case {
    std::string name, token;
    bool inQuery = false;
  } cases[] = {
      {"garbage", "garbage"},
      {"signature altered", flipped},
      {"claims altered, signature kept",
       B64(kHs256) + "." + B64(R"({"exp":9999999999,"id":1,"username":"admin"})") + valid.substr(valid.rfind('.'))},
      {"signed with another key", MakeToken(kHs256, Claims(now + 600), [](const std::string& in) {
         return attack::Mac(EVP_sha256(), "another-key", in);
       })},
      {"expired a second ago", MakeToken(kHs256, Claims(now - 1), SignHs256)},
      {"no exp", MakeToken(kHs256, R"({"id":1,"username":"admin"})", SignHs256)},
      {"exp as text", MakeToken(kHs256, R"({"exp":"9999999999","id":1,"username":"admin"})", SignHs256)},
      {"nbf in the future", MakeToken(kHs256, Claims(now + 600, R"(,"nbf":)" + std::to_string(now + 300)), SignHs256)},
      {"alg none, no signature", B64(R"({"alg":"none","typ":"JWT"})") + "." + B64(Claims(now + 600)) + "."},
      {"alg None, HS256 signature",
       MakeToken(R"({"alg":"None","typ":"JWT"})", Claims(now + 600), SignHs256)},
      {"alg missing", MakeToken(R"({"typ":"JWT"})", Claims(now + 600), SignHs256)},
      {"alg HS384 under the key", MakeToken(R"({"alg":"HS384","typ":"JWT"})", Claims(now + 600), [](const std::string& in) {
         return attack::Mac(EVP_sha384(), kJwtKey, in);
       })},
      {"alg HS512 under the key", MakeToken(R"({"alg":"HS512","typ":"JWT"})", Claims(now + 600), [](const std::string& in) {
         return attack::Mac(EVP_sha512(), kJwtKey, in);
       })},
      {"alg RS256, HMAC under the key (key confusion)",
       MakeToken(R"({"alg":"RS256","typ":"JWT"})", Claims(now + 600), SignHs256)},
      {"alg RS256, made-up signature",
       MakeToken(R"({"alg":"RS256","typ":"JWT"})", Claims(now + 600), [](const std::string&) { return std::string(256, '\x42'); })},
      {"two alg members, the first HS256",
       MakeToken(R"({"alg":"HS256","alg":"none"})", Claims(now + 600), SignHs256)},
      {"id as text", MakeToken(kHs256, R"({"exp":9999999999,"id":"1","username":"admin"})", SignHs256)},
      {"negative id", MakeToken(kHs256, R"({"exp":9999999999,"id":-1,"username":"admin"})", SignHs256)},
      {"id past 64 bits", MakeToken(kHs256, R"({"exp":9999999999,"id":1e30,"username":"admin"})", SignHs256)},
      {"padded base64", valid + "=="},
      {"four parts", valid + ".x"},
      {"Bearer scheme word", "Bearer " + valid},
      {"claims not JSON", B64(kHs256) + "." + B64("{{{") + "." + B64(SignHs256(B64(kHs256) + "." + B64("{{{")))},
      {"oversized forged token (7 KiB)", B64(kHs256) + "." + B64(std::string(5000, 'x')) + "." + std::string(43, 'A')},
      {"forged token in the query", flipped, true},
      {"alg none in the query", B64(R"({"alg":"none"})") + "." + B64(Claims(now + 600)) + ".", true},
  };
  // The one control: the true token passes, so the refusals below are the token's doing.
  ASSERT_EQ(S().Call("GET", "/api/sys/accounts", valid).Code(), 200);
  const std::string before = Fingerprint(S());
  int requests = 0;
  for (const auto& tc : cases) {
    for (const auto& t : GuardedTargets()) {
      std::string path = t.path;
      std::string header;
      if (tc.inQuery) {
        path += (path.find('?') == std::string::npos ? "?token=" : "&token=") + tc.token;
      } else {
        header = tc.token;
      }
      auto a = attack::RawCall(S().Port(), attack::Request(t.method, path, header, t.body));
      ++requests;
      EXPECT_EQ(a.status, 200) << tc.name << " " << t.method << " " << t.path;
      EXPECT_EQ(a.Code(), 501) << tc.name << " " << t.method << " " << t.path << ": " << a.body;
      EXPECT_NE(a.body.find("token error"), std::string::npos) << tc.name;
    }
  }
  EXPECT_EQ(Fingerprint(S()), before) << "a refused request changed the console database";
  // A header past the server's limit is refused by the HTTP layer, not read.
  auto huge = attack::RawCall(S().Port(), attack::Request("GET", "/api/sys/accounts", std::string(100 * 1024, 'A')));
  EXPECT_EQ(huge.status, 431);
  EXPECT_EQ(S().Call("GET", "/api/sys/accounts", valid).Code(), 200) << "still serving";
  RecordProperty("requests", requests + 3);
}

// An account that is disabled or deleted loses its way in at once, on every guarded route, not
// when its token expires; enabling it again asks for a new sign-in, and the tokens it had before
// stay refused (they may be what got it disabled).
TEST_F(Attack, TokensOfDisabledOrDeletedAccountsAreRefused) {
  const auto admin = S().AddAccount("boss", base::utils::Md5("boss-pass-1"));
  S().GrantAdmin(admin);
  const std::string adminToken = S().Token("boss", "boss-pass-1");
  ASSERT_FALSE(adminToken.empty());

  struct Case {
    std::string name;
    std::function<void(std::uint64_t id)> act;
    bool signInAgainWorks;
  } cases[] = {
      {"disabled", [&](std::uint64_t id) {
         Answer a = S().Call("PUT", "/api/sys/accounts/change-status/" + std::to_string(id) + "/-1", adminToken);
         ASSERT_EQ(a.Code(), 200) << a.body;
       }, false},
      {"disabled and enabled again", [&](std::uint64_t id) {
         ASSERT_EQ(S().Call("PUT", "/api/sys/accounts/change-status/" + std::to_string(id) + "/-1", adminToken).Code(), 200);
         ASSERT_EQ(S().Call("PUT", "/api/sys/accounts/change-status/" + std::to_string(id) + "/1", adminToken).Code(), 200);
       }, true},
      {"deleted", [&](std::uint64_t id) {
         Answer a = S().Call("DELETE", "/api/sys/accounts/" + std::to_string(id), adminToken);
         ASSERT_EQ(a.Code(), 200) << a.body;
       }, false},
  };
  int n = 0;
  for (const auto& tc : cases) {
    const std::string name = "eve" + std::to_string(++n);
    const auto id = S().AddAccount(name, base::utils::Md5("eve-pass-1"));
    S().GrantAdmin(id);
    const std::string token = S().Token(name, "eve-pass-1");
    ASSERT_EQ(S().Call("GET", "/api/sys/accounts", token).Code(), 200) << tc.name;
    tc.act(id);
    const std::string before = Fingerprint(S());
    for (const auto& t : GuardedTargets()) {
      Answer a = S().Call(t.method, t.path, token, t.body);
      EXPECT_EQ(a.Code(), 501) << tc.name << " " << t.method << " " << t.path << ": " << a.body;
      Answer q = S().Call(t.method, t.path + (t.path.find('?') == std::string::npos ? "?token=" : "&token=") + token, "", t.body);
      EXPECT_EQ(q.Code(), 501) << tc.name << " (query) " << t.method << " " << t.path;
    }
    term_test::WsClient ws(S().Port(), "/api/machines/1/terminal", 0, "Authorization: " + token + "\r\n");
    EXPECT_TRUE(ws.status != 101 || ws.WaitFor("没有权限")) << tc.name << ": " << ws.screen;
    EXPECT_EQ(Fingerprint(S()), before) << tc.name;
    // Tokens carry whole seconds: one made in the second of the lock counts as older than it.
    if (tc.signInAgainWorks) quillon_test::NextWholeSecond();
    Answer again = S().Login(name, "eve-pass-1");
    if (tc.signInAgainWorks) {
      ASSERT_EQ(again.Code(), 200) << again.body;
      EXPECT_EQ(S().Call("GET", "/api/sys/accounts", std::string(again.Data().at("token").as_string())).Code(), 200);
      EXPECT_EQ(S().Call("GET", "/api/sys/accounts", token).Code(), 501) << "a new sign-in does not bring old tokens back";
    } else {
      EXPECT_NE(again.Code(), 200) << tc.name << ": " << again.body;
    }
  }
  EXPECT_EQ(S().Call("GET", "/api/sys/accounts", adminToken).Code(), 200) << "other accounts are untouched";
}

// A token signed out is refused on every route that takes one, by header and by query, and at the
// terminal's upgrade, exactly as a bad token is; the account's other session keeps its way in.
TEST_F(Attack, SignedOutTokensAreRefusedEverywhere) {
  const auto id = S().AddAccount("leaver", base::utils::Md5("leaver-pass-1"));
  S().GrantAdmin(id);
  const std::string token = S().Token("leaver", "leaver-pass-1");
  quillon_test::NextWholeSecond();  // another second: another token
  const std::string other = S().Token("leaver", "leaver-pass-1");
  ASSERT_EQ(S().Call("GET", "/api/sys/accounts", token).Code(), 200);
  ASSERT_EQ(S().Call("POST", "/api/sys/accounts/logout", token).Code(), 200);

  const std::string before = Fingerprint(S());
  for (const auto& t : GuardedTargets()) {
    Answer a = S().Call(t.method, t.path, token, t.body);
    EXPECT_EQ(a.Code(), 501) << t.method << " " << t.path << ": " << a.body;
    EXPECT_EQ(a.Msg(), "token error");
    Answer q = S().Call(t.method, t.path + (t.path.find('?') == std::string::npos ? "?token=" : "&token=") + token, "", t.body);
    EXPECT_EQ(q.Code(), 501) << "(query) " << t.method << " " << t.path;
  }
  for (const std::string& target : {std::string("/api/machines/1/terminal"), "/api/machines/1/terminal?token=" + token}) {
    term_test::WsClient ws(S().Port(), target, 0, target.find('?') == std::string::npos ? "Authorization: " + token + "\r\n" : "");
    EXPECT_TRUE(ws.status != 101 || ws.WaitFor("没有权限")) << target << ": " << ws.screen;
  }
  EXPECT_EQ(Fingerprint(S()), before);
  EXPECT_EQ(S().Call("GET", "/api/sys/accounts", other).Code(), 200) << "the other session is untouched";
  // Its upgrade passes the check: it fails only for want of machine 1.
  term_test::WsClient ws(S().Port(), "/api/machines/1/terminal", 0, "Authorization: " + other + "\r\n");
  ASSERT_EQ(ws.status, 101);
  EXPECT_NE(ws.WaitClose(std::chrono::seconds(10)), -1);
  EXPECT_EQ(ws.screen.find("没有权限"), std::string::npos) << ws.screen;
}

// A password changed in one session ends the account's every other token at once (a stolen one
// with it): refused on every route that takes one, by header and by query, and at the terminal's
// upgrade. The session that changed it goes on.
TEST_F(Attack, TokensEndedByAPasswordChangeAreRefusedEverywhere) {
  const auto id = S().AddAccount("victim", base::utils::Md5("victim-pass-1"));
  S().GrantAdmin(id);
  const std::string stolen = S().Token("victim", "victim-pass-1");
  quillon_test::NextWholeSecond();  // another second: another token
  const std::string owner = S().Token("victim", "victim-pass-1");
  ASSERT_EQ(S().Call("GET", "/api/sys/accounts", stolen).Code(), 200);
  Answer changed = S().Call("POST", "/api/sys/accounts/change-password", owner,
                            R"({"oldPassword":"victim-pass-1","newPassword":"victim-pass-2"})");
  ASSERT_EQ(changed.Code(), 200) << changed.body;

  const std::string before = Fingerprint(S());
  for (const auto& t : GuardedTargets()) {
    Answer a = S().Call(t.method, t.path, stolen, t.body);
    EXPECT_EQ(a.Code(), 501) << t.method << " " << t.path << ": " << a.body;
    EXPECT_EQ(a.Msg(), "token error");
    Answer q = S().Call(t.method, t.path + (t.path.find('?') == std::string::npos ? "?token=" : "&token=") + stolen, "", t.body);
    EXPECT_EQ(q.Code(), 501) << "(query) " << t.method << " " << t.path;
  }
  // Changing the password back needs the password, which the thief lacks; it fails as a bad token.
  EXPECT_EQ(S().Call("POST", "/api/sys/accounts/change-password", stolen,
                     R"({"oldPassword":"victim-pass-2","newPassword":"thief-pass-1"})").Code(), 501);
  term_test::WsClient ws(S().Port(), "/api/machines/1/terminal", 0, "Authorization: " + stolen + "\r\n");
  EXPECT_TRUE(ws.status != 101 || ws.WaitFor("没有权限")) << ws.screen;
  EXPECT_EQ(Fingerprint(S()), before);
  EXPECT_EQ(S().Call("GET", "/api/sys/accounts", owner).Code(), 200) << "the session that changed it";
}

// The terminal answers over the socket: a refused upgrade says "没有权限" and closes, and no
// shell is ever started for it.
TEST_F(Attack, TerminalUpgradeWithoutTheRightIsRefused) {
  auto env = machine_test::SshEnvFromEnv();
  const auto ops = S().AddAccount("ops", "unused");
  const auto other = S().AddAccount("other", "unused");
  const std::string opsToken = S().SignedIn(ops, "ops", {"machine:save", "machine:terminal"});
  const std::string otherToken = S().SignedIn(other, "other", {"machine:file:add", "Machine:terminal"});
  std::string machine = "1";
  if (env) {
    boost::json::object body{{"name", "box"}, {"ip", env->host}, {"port", env->port},
                             {"username", env->user}, {"password", env->password}};
    ASSERT_EQ(S().Call("POST", "/api/machines", opsToken, boost::json::serialize(body)).Code(), 200);
    machine = S().Sql("SELECT id FROM t_machine WHERE name = 'box'").rows.at(0).at(0).value();
  }
  const std::string path = "/api/machines/" + machine + "/terminal";
  std::string expired = MakeToken(kHs256, R"({"exp":1,"id":)" + std::to_string(ops) + R"(,"username":"ops"})", SignHs256);
  struct Case {
    std::string name, target, headers;
  } cases[] = {
      {"no token", path, ""},
      {"empty token", path + "?token=", ""},
      {"garbage token", path, "Authorization: x.y.z\r\n"},
      {"expired token of an account with the right", path, "Authorization: " + expired + "\r\n"},
      {"alg none", path + "?token=" + B64(R"({"alg":"none"})") + "." + B64(Claims(Now() + 600)) + ".", ""},
      {"another account's token (no such code)", path, "Authorization: " + otherToken + "\r\n"},
      {"another account's token in the query", path + "?token=" + otherToken, ""},
      {"ops token in the query of a cross-site page", path + "?token=" + otherToken, "Origin: http://evil.example\r\n"},
  };
  for (const auto& tc : cases) {
    term_test::WsClient ws(S().Port(), tc.target, 0, tc.headers);
    if (ws.status == 101) {
      EXPECT_TRUE(ws.WaitFor("没有权限", std::chrono::seconds(5))) << tc.name << ": " << ws.screen;
      ws.Cmd("echo PWNED-$((6*7))\n");
      EXPECT_NE(ws.WaitClose(std::chrono::seconds(5)), -1) << tc.name;
      EXPECT_EQ(ws.screen.find("PWNED-42"), std::string::npos) << tc.name;
    } else {
      EXPECT_GE(ws.status, 400) << tc.name;
    }
  }
  if (!env) GTEST_SKIP() << "test sshd not configured: the control with a valid token is skipped";
  term_test::WsClient ok(S().Port(), path, 0, "Authorization: " + opsToken + "\r\n");
  ASSERT_EQ(ok.status, 101);
  ok.Cmd("echo OK-$((6*7))\n");
  EXPECT_TRUE(ok.WaitFor("OK-42")) << ok.screen;
}

}  // namespace
