// Paths written to slip past a check: spellings of a guarded route that might reach its handler
// without its permission check, static-file paths that climb out of the served root, and paths
// that would make the server send the browser elsewhere.
#include <gtest/gtest.h>

#include "attack/attack_fixture.hpp"

namespace {

using attack::Attack;
using attack::RawCall;
using attack::Request;

// Spellings of a route: each either is not routed (404) or is the route itself, checked.
std::vector<std::string> Spellings(const std::string& rest) {
  // Each entry is built from rest, which must be non-empty and have no leading slash. The entry
  // using replace upper-cases its first letter: "sys/accounts" gives "/api/Sys/accounts".
  return {
      "/api/" + rest,
      "//api/" + rest,
      "/api//" + rest,
      "///api/" + rest,
      "/api/../api/" + rest,
      "/api/./" + rest,
      "/x/../api/" + rest,
      "/api/%2e%2e/api/" + rest,
      "/api/%2E%2E/api/" + rest,
      "/api/.%2e/api/" + rest,
      "/api/%2e/" + rest,
      "/%61pi/" + rest,
      "/api%2f" + rest,
      "/api/" + rest + "/",
      "/api/" + rest + "//",
      "/api/" + rest + "/.",
      "/api/" + rest + "/%2e",
      "/api/" + rest + ";x",
      "/api/" + rest + "%00",
      "/api/" + rest + "%20",
      "/api/" + rest + "#x",
      "/API/" + rest,
      "/Api/" + rest,
      "/api/" + std::string(rest).replace(0, 1, 1, static_cast<char>(std::toupper(rest[0]))),
      "/api\\" + rest,
      "http://127.0.0.1/api/" + rest,
      "/api/sys/accounts/login/../../../api/" + rest,
  };
}

// Sends 6 probes in 27 spellings each, 162 requests. Answers are judged one by one, then the
// fingerprints from before and after are compared, so a change made behind a refusal fails too.
TEST_F(Attack, PathSpellingsNeverSkipThePermissionCheck) {
  const auto id = S().AddAccount("viewer", "unused");
  // Signed in, but without "account:add" or "account:del".
  const std::string viewer = S().SignedIn(id, "viewer", {"project:save"});
  // Taken after the account and its token are set up, so that the set-up itself does not count as
  // a change.
  const std::string before = attack::Fingerprint(S());
  struct Probe {
    std::string method, rest, token, body;
  } probes[] = {
      {"GET", "sys/accounts", "", ""},
      {"GET", "dbs", "", ""},
      {"POST", "sys/accounts", viewer, R"({"username":"sneaky","password":"Sneaky-123456"})"},
      {"DELETE", "sys/accounts/1", viewer, ""},
      {"PUT", "sys/accounts/change-status/1/-1", viewer, ""},
      {"POST", "sys/roles", viewer, R"({"name":"r","code":"R","status":1})"},
  };
  int requests = 0, routed = 0;
  for (const auto& p : probes) {
    for (const auto& target : Spellings(p.rest)) {
      auto a = RawCall(S().Port(), Request(p.method, target, p.token, p.body));
      ++requests;
      const std::string what = p.method + " " + target + " -> " + std::to_string(a.status) + " " + a.body.substr(0, 200);
      // 0 is no HTTP status, so there is no answer to judge and the test ends here.
      ASSERT_NE(a.status, 0) << what;
      // Refused by the HTTP layer, not routed, or routed and refused by the check.
      EXPECT_TRUE(a.status == 400 || a.status == 404 || (a.status == 200 && a.Code() == 501)) << what;
      // A 200 that meets the expectation above carries code 501, so this counts refusals by the
      // check, not successes.
      if (a.status == 200) ++routed;
    }
  }
  EXPECT_EQ(attack::Fingerprint(S()), before);
  // If every spelling were answered 404, the loop would pass without the permission check having
  // run once.
  EXPECT_GT(routed, 0) << "some spellings reach the route (and its check)";
  RecordProperty("requests", requests);
}

TEST_F(Attack, StaticFilesStayInsideTheirRoot) {
  // A plain file in a subdirectory must be served first; otherwise a server that answers 404 to
  // everything would pass the loop below.
  auto inside = RawCall(S().Port(), Request("GET", "/assets/sub/a.txt"));
  ASSERT_EQ(inside.status, 200);
  ASSERT_EQ(inside.body, "inside");
  const std::string secret = attack::SecretFile();
  // Some targets need a particular decoding mistake to work: "%252e" becomes a dot only when
  // decoded twice, and "%c0%ae" is an overlong UTF-8 form of a dot. The "%2f" entry drops the
  // first character of secret because the escape stands for its leading slash.
  const std::vector<std::string> targets = {
      "/assets/../secret.txt",
      "/assets/sub/../../secret.txt",
      "/assets/%2e%2e/secret.txt",
      "/assets/%2E%2E/secret.txt",
      "/assets/..%2fsecret.txt",
      "/assets/..%2Fsecret.txt",
      "/assets/%2e%2e%2fsecret.txt",
      "/assets/.%2e/secret.txt",
      "/assets/sub/..%2f..%2fsecret.txt",
      "/assets/%252e%252e/secret.txt",
      "/assets/..%5csecret.txt",
      "/assets/..\\secret.txt",
      "/assets/%c0%ae%c0%ae/secret.txt",
      "/assets/....//secret.txt",
      "/assets//../secret.txt",
      "/assets/sub/%00/../../secret.txt",
      "/assets/a.txt%00.html",
      "/assets/link-out",
      "/assets/" + secret,
      "/assets//" + secret,
      "/assets/%2f" + secret.substr(1),
      "/assets/../../../../../../etc/passwd",
      "/assets/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
      "/assets//etc/passwd",
      "/assets/%2fetc%2fpasswd",
      "/assets/../../../../../../proc/self/environ",
      "/assets/../../../../../../proc/self/cmdline",
  };
  for (const auto& t : targets) {
    for (const std::string method : {"GET", "HEAD"}) {
      auto a = RawCall(S().Port(), Request(method, t));
      const std::string what = method + " " + t + " -> " + std::to_string(a.status);
      EXPECT_NE(a.status, 0) << what;
      EXPECT_NE(a.status, 200) << what << ": " << a.body.substr(0, 200);
      // The body is searched whatever the status, since an error answer could still carry file
      // content.
      EXPECT_EQ(a.body.find(attack::kSecretText), std::string::npos) << what;
      EXPECT_EQ(a.body.find("root:x:0:0"), std::string::npos) << what;
      EXPECT_EQ(a.body.find("QUILLON_"), std::string::npos) << what;
    }
  }
}

// Nothing in the console redirects; no path may make it answer with a Location elsewhere.
TEST_F(Attack, NoAnswerSendsTheBrowserElsewhere) {
  // "%0d%0a" is an escaped line break: decoded and copied into a header, it would begin a header
  // line of its own. A Location of "//evil.example/" names another host without naming a scheme.
  const std::vector<std::string> targets = {
      "/assets", "/assets/sub", "/assets/sub/", "//evil.example/", "//evil.example/%2e%2e",
      "/assets//evil.example/..", "/assets/%2f%2fevil.example", "/%5cevil.example", "/api/sys/accounts/",
      "/api/%0d%0aLocation:%20http://evil.example/", "/assets/%0d%0aSet-Cookie:%20a=b",
  };
  for (const auto& t : targets) {
    auto a = RawCall(S().Port(), Request("GET", t));
    ASSERT_NE(a.status, 0) << t;
    EXPECT_FALSE(a.status >= 300 && a.status < 400) << t << " -> " << a.status;
    EXPECT_TRUE(a.Header("location").empty()) << t << " -> " << a.Header("location");
    // The raw lines are searched as well, because an injected host could stand under a header
    // other than Location.
    for (const auto& line : a.headerLines) {
      EXPECT_EQ(line.find("evil.example"), std::string::npos) << t << ": " << line;
      // rfind with position 0 matches only at the start of the line, so 0 means that the line is a
      // Set-Cookie header.
      EXPECT_NE(line.rfind("Set-Cookie", 0), 0u) << t << ": " << line;
    }
  }
}

}  // namespace
