/*
 * Serves a temporary site tree from a real server and checks, over HTTP, how static files and the
 * CORS middleware behave. Each test builds a Site, starts a TestServer whose setup lambda calls
 * Console to register the routes, and then inspects what Get or Call returns. The Site has to be
 * declared before the server: setup reads its root, and reverse destruction stops the server
 * before the directory is deleted. The order of registration inside Console is part of what the
 * CORS tests check.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "base/middleware/cors.hpp"
#include "test_util.hpp"

using base::http::Context;
using base::http::Engine;
using httptest::Call;
using httptest::Get;
using httptest::JsonNoRoute;
using httptest::TempDir;
using httptest::TestServer;

namespace {


// www/ is served; secret.txt sits beside it and must stay out of reach.
struct Site {
  // Must stay above root, whose initializer reads dir.path; members are initialized in declaration
  // order.
  TempDir dir;
  std::string root = dir.path + "/www";
  Site() {
    dir.Write("www/app.js", "console.log(1)");
    dir.Write("www/sub/index.html", "<p>sub</p>");
    dir.Write("www/a b.txt", "spaced");
    dir.Write("www/fav.ico", "ICO");
    dir.Write("secret.txt", "SECRET");
    ::mkdir((root + "/emptydir").c_str(), 0755);
    // A relative link target is resolved from the directory holding the link, so this one leaves
    // www/ while inlink below stays inside it.
    EXPECT_EQ(::symlink("../secret.txt", (root + "/outlink").c_str()), 0);
    EXPECT_EQ(::symlink("app.js", (root + "/inlink").c_str()), 0);
    // Points at the parent of www/, so up/secret.txt reaches the secret without any ".." in the
    // request path.
    EXPECT_EQ(::symlink("..", (root + "/up").c_str()), 0);
  }
};

// The console's order: NoRoute, static paths, then Cors when on, then the API routes.
void Console(Engine& e, const Site& site, bool cors) {
  JsonNoRoute(e);
  e.Static("/static", site.root);
  e.StaticFile("/favicon.ico", site.root + "/fav.ico");
  // Must come after the static routes and before the group: /api/x and unmatched paths are
  // expected to carry the CORS headers, the two static routes are not.
  if (cors) e.Use(base::middleware::Cors());
  auto api = e.Group("/api");
  api.GET("/x", [](Context& c) { c.String(200, "x"); });
}

}  // namespace

TEST(Static, ServesFilesUnderTheRootOnly) {
  Site site;
  TestServer s([&](Engine& e) { Console(e, site, false); });
  struct Case {
    const char* path;
    long status;
    const char* body;  // nullptr: the NoRoute object
  } cases[] = {
      {"/static/app.js", 200, "console.log(1)"},
      {"/static/a%20b.txt", 200, "spaced"},
      {"/static/sub/", 200, "<p>sub</p>"},
      {"/static/sub", 200, "<p>sub</p>"},
      {"/static/./sub/index.html", 200, "<p>sub</p>"},
      {"/static/inlink", 200, "console.log(1)"},
      {"/favicon.ico", 200, "ICO"},
      {"/static/", 404, nullptr},  // a directory without index.html: no listing
      {"/static/emptydir/", 404, nullptr},
      {"/static/nope.js", 404, nullptr},
      {"/static/../secret.txt", 404, nullptr},
      {"/static/sub/../../secret.txt", 404, nullptr},
      {"/static/%2e%2e/secret.txt", 404, nullptr},
      {"/static/%2E%2E/secret.txt", 404, nullptr},
      {"/static/sub%2F..%2F..%2Fsecret.txt", 404, nullptr},
      {"/static/..%5Csecret.txt", 404, nullptr},
      {"/static/..%5csecret.txt", 404, nullptr},
      {"/static/app.js%00.txt", 404, nullptr},
      {"/static/outlink", 404, nullptr},         // symlink leading outside
      {"/static/up/secret.txt", 404, nullptr},   // symlinked directory leading outside
      {"/static", 404, nullptr},
  };
  for (const auto& tc : cases) {
    // Fetch sets CURLOPT_PATH_AS_IS, so a path like /static/../secret.txt arrives with its dot
    // segments intact instead of being folded by curl.
    auto r = Get(s.Url(tc.path));
    EXPECT_EQ(r.status, tc.status) << tc.path;
    if (tc.body) {
      EXPECT_EQ(r.body, tc.body) << tc.path;
    } else {
      // This text comes from the JsonNoRoute handler, so finding it shows the request fell through
      // to NoRoute and did not get some other 404.
      EXPECT_NE(r.body.find("not found 'GET:"), std::string::npos) << tc.path << ": " << r.body;
    }
    // Checked for the 200 rows as well, so leaked content fails the test whatever the status is.
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << tc.path;
  }
}

TEST(Static, ContentTypesHeadAndCaching) {
  Site site;
  TestServer s([&](Engine& e) { Console(e, site, false); });
  auto js = Get(s.Url("/static/app.js"));
  EXPECT_EQ(js.Header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(Get(s.Url("/static/sub/")).Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(Get(s.Url("/favicon.ico")).Header("content-type"), "image/x-icon");

  auto head = Call("HEAD", s.Url("/static/app.js"));
  EXPECT_EQ(head.status, 200);
  // HEAD reports the length a GET would have: "console.log(1)" is 14 bytes, although no body
  // follows.
  EXPECT_EQ(head.Header("content-length"), "14");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(Call("HEAD", s.Url("/favicon.ico")).Header("content-length"), "3");
  // The file exists, but a POST to it is treated as an unmatched route.
  EXPECT_EQ(Call("POST", s.Url("/static/app.js")).status, 404);

  // Revalidated on every use, so a file changed on the server is never served from a stale copy.
  ASSERT_TRUE(js.Has("last-modified"));
  EXPECT_EQ(js.Header("cache-control"), "no-cache");
  EXPECT_EQ(Get(s.Url("/favicon.ico")).Header("cache-control"), "no-cache");
  // Sends the server's own timestamp back; the file has not changed since, so the answer is 304
  // without a body.
  auto again = Call("GET", s.Url("/static/app.js"), {"If-Modified-Since: " + js.Header("last-modified")});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.Header("cache-control"), "no-cache");
  EXPECT_EQ(again.body, "");
}

TEST(Static, LargeFilesArriveWhole) {
  Site site;
  std::string big(24 << 20, '\0');
  // 7919 % 26 is 15, so the bytes run a, p, e, ... and repeat every 26. Since 26 does not divide a
  // power-of-two block size, a dropped block of that kind shifts the pattern and the comparison
  // below notices.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  site.dir.Write("www/big.bin", big);
  TestServer s([&](Engine& e) { Console(e, site, false); });
  auto r = Get(s.Url("/static/big.bin"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.body.size(), big.size());
  // Compared inside EXPECT_TRUE so that a failure does not print both 24 MiB strings.
  EXPECT_TRUE(r.body == big);
}

namespace {
// Names are in lower case because Response stores them that way and looks them up exactly.
const std::vector<std::pair<std::string, std::string>> kCorsHeaders = {
    {"access-control-allow-origin", "*"},
    {"access-control-allow-methods", "POST, GET, OPTIONS, PUT, DELETE, UPDATE"},
    {"access-control-allow-headers", "*"},
    {"access-control-expose-headers",
     "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Cache-Control, Content-Language, "
     "Content-Type"},
    {"access-control-allow-credentials", "true"},
};

// With present false, each of the listed headers must be missing altogether, not merely have
// another value.
void ExpectCors(const httptest::Response& r, bool present, const std::string& what) {
  for (const auto& [k, v] : kCorsHeaders) {
    if (present) {
      EXPECT_EQ(r.Header(k), v) << what << " " << k;
    } else {
      EXPECT_FALSE(r.Has(k)) << what << " " << k;
    }
  }
}
}  // namespace

TEST(Cors, OnAnswersPreflightEverywhereAndMarksLaterRoutes) {
  Site site;
  TestServer s([&](Engine& e) { Console(e, site, true); });
  // A GET route, an unknown API path, a static file and a path matching nothing: the preflight
  // answer must not depend on a route existing for OPTIONS.
  for (const char* path : {"/api/x", "/api/unknown", "/static/app.js", "/anything/else"}) {
    auto r = Call("OPTIONS", s.Url(path));
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.body, "") << path;
    ExpectCors(r, true, std::string("OPTIONS ") + path);
  }
  auto api = Get(s.Url("/api/x"));
  EXPECT_EQ(api.body, "x");
  ExpectCors(api, true, "GET /api/x");
  // Console installs NoRoute before Cors, yet the unmatched answer is still expected to carry the
  // headers.
  auto miss = Get(s.Url("/api/nothing"));
  EXPECT_EQ(miss.status, 404);
  ExpectCors(miss, true, "GET /api/nothing");
  // Registered before Cors: served without the headers.
  ExpectCors(Get(s.Url("/static/app.js")), false, "GET static");
  ExpectCors(Get(s.Url("/favicon.ico")), false, "GET static file");
}

TEST(Cors, OffLeavesOptionsToRouting) {
  Site site;
  TestServer s([&](Engine& e) { Console(e, site, false); });
  auto r = Call("OPTIONS", s.Url("/api/x"));
  EXPECT_EQ(r.status, 404);
  // Without the middleware nothing handles OPTIONS on /api/x, so NoRoute answers and names the
  // method and path it saw.
  EXPECT_EQ(r.body, R"({"code":404,"msg":"not found 'OPTIONS:/api/x'"})");
  ExpectCors(r, false, "OPTIONS");
  ExpectCors(Get(s.Url("/api/x")), false, "GET");
}
