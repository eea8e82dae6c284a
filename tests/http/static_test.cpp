/*
 * Checks how files on disk reach a client: path resolution under a root, content types,
 * revalidation, ready-made gzip copies and the CORS headers around them. Site and GzipSite build a
 * temporary tree with ordinary files and traps such as links leading outside; Console and
 * GzipConsole register routes on it, and the tests compare status, headers and bytes. The tree is
 * declared before the server in each test, so it exists when routes are registered and is removed
 * after the server has gone. The order inside Console matters, since Cors marks only what is
 * registered after it. GzipSite also needs the gzip program on the machine.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <boost/json.hpp>

#include "base/middleware/cors.hpp"
#include "support/read_file.hpp"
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
  TempDir dir;
  // Initialised from dir, so it has to stay declared after it.
  std::string root = dir.path() + "/www";
  Site() {
    dir.Write("www/app.js", "console.log(1)");
    dir.Write("www/sub/index.html", "<p>sub</p>");
    dir.Write("www/a b.txt", "spaced");
    dir.Write("www/fav.ico", "ICO");
    dir.Write("secret.txt", "SECRET");
    ::mkdir((root + "/emptydir").c_str(), 0755);
    // Link targets are relative to www/, so this one names the secret beside it and "up" names the
    // directory above the root, while inlink stays inside. EXPECT is used because the ASSERT
    // macros return from the function, which a constructor does not allow.
    EXPECT_EQ(::symlink("../secret.txt", (root + "/outlink").c_str()), 0);
    EXPECT_EQ(::symlink("app.js", (root + "/inlink").c_str()), 0);
    EXPECT_EQ(::symlink("..", (root + "/up").c_str()), 0);
  }
};

// The console's order: NoRoute, static paths, then Cors when on, then the API routes.
void Console(Engine& e, const Site& site, bool cors) {
  JsonNoRoute(e);
  e.Static("/static", site.root);
  e.StaticFile("/favicon.ico", site.root + "/fav.ico");
  // Engine middleware: the static routes above have already fixed their chains without it, while
  // the API routes below and the no-route path run it.
  if (cors) e.Use(base::middleware::Cors());
  auto api = e.Group("/api");
  api.GET("/x", [](Context& c) { c.String(200, "x"); });
}

}  // namespace

TEST(Static, ServesFilesUnderTheRootOnly) {
  Site site;
  TestServer s([&](Engine& e) { Console(e, site, false); });
  // The encoded cases show that the path is judged after decoding: %2e%2e becomes "..", %2F a
  // slash and %5C a backslash. /static/up/secret.txt has no dot-dot in it at all, so just
  // resolving the link reveals that it leaves the root. A directory below the prefix works without
  // its final slash, the bare prefix does not.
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
    auto r = Get(s.Url(tc.path));
    EXPECT_EQ(r.status, tc.status) << tc.path;
    if (tc.body) {
      EXPECT_EQ(r.body, tc.body) << tc.path;
    } else {
      // A refused path gets the same answer as a missing file, so a client can't learn from it
      // that something is there.
      EXPECT_NE(r.body.find("not found 'GET:"), std::string::npos) << tc.path << ": " << r.body;
    }
    // Checked for allowed paths as well, so a leak under status 200 would be noticed too.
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

  // Static routes answer HEAD themselves, unlike ordinary GET routes. The length is that of the
  // file, 14 bytes for console.log(1), though no body is sent.
  auto head = Call("HEAD", s.Url("/static/app.js"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), "14");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(Call("HEAD", s.Url("/favicon.ico")).Header("content-length"), "3");
  EXPECT_EQ(Call("POST", s.Url("/static/app.js")).status, 404);

  // Revalidated on every use, so a file changed on the server is never served from a stale copy.
  ASSERT_TRUE(js.Has("last-modified"));
  EXPECT_EQ(js.Header("cache-control"), "no-cache");
  EXPECT_EQ(Get(s.Url("/favicon.ico")).Header("cache-control"), "no-cache");
  // The date is sent back exactly as received; a file that has not changed since then gives a 304
  // without a body.
  auto again = Call("GET", s.Url("/static/app.js"), {"If-Modified-Since: " + js.Header("last-modified")});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.Header("cache-control"), "no-cache");
  EXPECT_EQ(again.body, "");
}

TEST(Static, LargeFilesArriveWhole) {
  Site site;
  std::string big(24 << 20, '\0');
  // 7919 % 26 is 15, so the letters run a, p, e and so on. A lost or repeated block would shift
  // the sequence unless its length were a multiple of 26, and the size check covers that case.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  site.dir.Write("www/big.bin", big);
  TestServer s([&](Engine& e) { Console(e, site, false); });
  auto r = Get(s.Url("/static/big.bin"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.body.size(), big.size());
  // A plain comparison instead of EXPECT_EQ, so a failure does not print 24 MiB twice.
  EXPECT_TRUE(r.body == big);
}

namespace {

// `path`.gz as gzip(1) makes it, with the file's own modification time; returns its bytes.
std::string Gzip(const std::string& path) {
  // -k keeps the source, -f overwrites an earlier copy, which the renewal of stale.js.gz needs,
  // and -n leaves name and time out of the gzip header. The quotes allow spaces in the path but
  // not a single quote.
  const std::string cmd = "gzip -9 -n -k -f -- '" + path + "'";
  // ASSERT is not possible in a function that returns a value, so a failure is recorded and the
  // read below is still tried.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return quillon_test::ReadFile(path + ".gz", quillon_test::IfMissing::Fail);
}

// Sets the modification time of `path` `secondsAgo` seconds back.
void Age(const std::string& path, int secondsAgo) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The first entry is the access time and the second the modification time; only the second is
  // moved back.
  struct timespec times[2] = {now, now};
  times[1].tv_sec -= secondsAgo;
  // A failure leaves only this helper; the caller carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A script worth compressing, its .gz, and files whose copies are unusable.
struct GzipSite : Site {
  // Long and repetitive, so the gzip form is much smaller and can't be mistaken for the file by
  // its length. The lines read value0 = 0, value1 = 7, value2 = 14.
  std::string js = [] {
    std::string t;
    for (int i = 0; i < 2000; ++i) t += "export const value" + std::to_string(i) + " = " + std::to_string(i * 7) + ";\n";
    return t;
  }();
  // The exact compressed bytes, kept so that the tests can compare undecoded answers with them.
  std::string jsGz, indexGz, pageGz;
  GzipSite() {
    dir.Write("www/big.js", js);
    jsGz = Gzip(root + "/big.js");
    indexGz = Gzip(root + "/sub/index.html");
    dir.Write("page.html", "<p>page</p>");  // a static-file route's file, outside www/
    pageGz = Gzip(dir.path() + "/page.html");
    // Unusable copies: stale, a directory, a symlink leading out of the root.
    dir.Write("www/stale.js", "stale");
    Gzip(root + "/stale.js");
    // gzip gives the copy the time of its source, so moving it back a minute makes it older than
    // the file and therefore stale.
    Age(root + "/stale.js.gz", 60);
    dir.Write("www/dirgz.js", "dirgz");
    ::mkdir((root + "/dirgz.js.gz").c_str(), 0755);
    dir.Write("www/outgz.js", "outgz");
    // Plain text, not real gzip data, so the word would be visible in an answer if the link to it
    // were followed.
    dir.Write("secret.txt.gz", "SECRET");
    EXPECT_EQ(::symlink("../secret.txt.gz", (root + "/outgz.js.gz").c_str()), 0);
    // A symlinked copy inside the root is as good as the file.
    dir.Write("www/alias.js", js);
    // alias.js is written after big.js, and big.js.gz carries the time of big.js, so the linked
    // copy would look older than alias.js and count as stale. Five seconds back puts the file
    // before its copy again.
    Age(root + "/alias.js", 5);
    EXPECT_EQ(::symlink("big.js.gz", (root + "/alias.js.gz").c_str()), 0);
  }
};

void GzipConsole(Engine& e, const GzipSite& site) {
  Console(e, site, false);
  e.StaticFile("/page", site.dir.path() + "/page.html");
}

}  // namespace

TEST(StaticGzip, AcceptEncodingDecidesBetweenTheCopyAndTheFile) {
  GzipSite site;
  TestServer s([&](Engine& e) { GzipConsole(e, site); });
  // gzip is sent when its q is above 0 and not below the q of identity, if the header sets one by
  // name or through "*". So "gzip;q=0.5, *;q=0.8" compares 0.5 with 0.8 and gives the file,
  // "gzip;q=0.8, *;q=0.5" gives the copy, and a lone "*" is a tie at 1 that goes to gzip. An
  // identity that is not mentioned does not compete, which is why q=0.001 is enough.
  struct Case {
    const char* acceptEncoding;  // nullptr: no header
    bool gzip;
  } cases[] = {
      {nullptr, false},
      {"", false},
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"gzip, deflate, br", true},
      {" br ;q=1.0 , gzip ; Q=0.8, *;q=0.1", true},
      {"gzip;level=9", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.001", true},
      {"gzip;q=1.5", false},  // malformed q counts as 0
      {"gzip;q=abc", false},
      {"*", true},
      {"*;q=0", false},
      {"*;q=0, gzip", true},
      {"gzip;q=0, *", false},  // the named coding wins over "*"
      {"identity", false},
      {"identity;q=0", false},  // identity is still sent (never 406)
      {"identity;q=0, gzip;q=0.1", true},
      {"gzip;q=0.5, identity", false},
      {"gzip;q=0.5, *;q=0.8", false},  // "*" sets identity's q too
      {"gzip;q=0.8, *;q=0.5", true},
      {"deflate, br", false},
      {"gzipped, xgzip", false},
  };
  for (const auto& tc : cases) {
    const std::string what = tc.acceptEncoding ? std::string("'") + tc.acceptEncoding + "'" : "no header";
    std::vector<std::string> headers;
    if (tc.acceptEncoding) headers.push_back(std::string("Accept-Encoding: ") + tc.acceptEncoding);
    auto r = Call("GET", s.Url("/static/big.js"), headers);
    EXPECT_EQ(r.status, 200) << what;
    EXPECT_EQ(r.Header("content-type"), "text/javascript; charset=utf-8") << what;
    // Expected with the plain file too: a shared cache has to know that another Accept-Encoding
    // could have given another body.
    EXPECT_EQ(r.Header("vary"), "Accept-Encoding") << what;
    EXPECT_EQ(r.Header("cache-control"), "no-cache") << what;
    if (tc.gzip) {
      EXPECT_EQ(r.Header("content-encoding"), "gzip") << what;
      // Call leaves the body undecoded, so these are the bytes as they travelled.
      EXPECT_TRUE(r.body == site.jsGz) << what << ": " << r.body.size() << " bytes";
    } else {
      EXPECT_FALSE(r.Has("content-encoding")) << what;
      EXPECT_TRUE(r.body == site.js) << what << ": " << r.body.size() << " bytes";
    }
    auto head = Call("HEAD", s.Url("/static/big.js"), headers);
    // HEAD must announce the length of the form that GET would have chosen for the same header.
    EXPECT_EQ(head.Header("content-length"), std::to_string(tc.gzip ? site.jsGz.size() : site.js.size())) << what;
    EXPECT_EQ(head.Header("content-encoding"), tc.gzip ? "gzip" : "") << what;
    EXPECT_EQ(head.Header("vary"), "Accept-Encoding") << what;
  }
}

TEST(StaticGzip, ClientsGetTheOriginalBytesBack) {
  GzipSite site;
  TestServer s([&](Engine& e) { GzipConsole(e, site); });
  struct Case {
    const char* path;
    // body is what the client ends up with after decoding, gz what is expected on the wire.
    std::string body, gz;
    const char* type;
  } cases[] = {
      {"/static/big.js", site.js, site.jsGz, "text/javascript; charset=utf-8"},
      {"/static/sub/", "<p>sub</p>", site.indexGz, "text/html; charset=utf-8"},  // a directory's index page
      {"/static/alias.js", site.js, site.jsGz, "text/javascript; charset=utf-8"},
      {"/page", "<p>page</p>", site.pageGz, "text/html; charset=utf-8"},  // a static-file route
  };
  for (const auto& tc : cases) {
    httptest::Request req;
    req.url = s.Url(tc.path);
    // Set through this field, the header also makes the client decode the answer, unlike a header
    // line handed to Call.
    req.acceptEncoding = "gzip";
    auto r = httptest::Fetch(req);
    EXPECT_EQ(r.status, 200) << tc.path;
    EXPECT_EQ(r.Header("content-encoding"), "gzip") << tc.path;
    // Counts the compressed bytes although r.body is already unpacked. The content type below is
    // likewise that of the original file, not of gzip.
    EXPECT_EQ(r.Header("content-length"), std::to_string(tc.gz.size())) << tc.path;
    EXPECT_EQ(r.Header("content-type"), tc.type) << tc.path;
    EXPECT_EQ(r.Header("vary"), "Accept-Encoding") << tc.path;
    EXPECT_TRUE(r.body == tc.body) << tc.path << ": " << r.body.size() << " bytes";
  }
}

TEST(StaticGzip, UnusableCopiesFallBackToTheFile) {
  GzipSite site;
  TestServer s([&](Engine& e) { GzipConsole(e, site); });
  struct Case {
    const char* path;
    const char* body;
    // A stale copy still brings Vary, as it is a regular file inside the root and would be used
    // once renewed. A directory or a link leading out counts as no copy at all.
    bool vary;
  } cases[] = {
      {"/static/app.js", "console.log(1)", false},  // no copy
      {"/static/stale.js", "stale", true},           // a copy older than the file
      {"/static/dirgz.js", "dirgz", false},          // not a regular file
      {"/static/outgz.js", "outgz", false},          // a symlink leading out of the root
  };
  for (const auto& tc : cases) {
    auto r = Call("GET", s.Url(tc.path), {"Accept-Encoding: gzip"});
    EXPECT_EQ(r.status, 200) << tc.path;
    EXPECT_EQ(r.body, tc.body) << tc.path;
    EXPECT_FALSE(r.Has("content-encoding")) << tc.path;
    EXPECT_EQ(r.Has("vary"), tc.vary) << tc.path;
  }
  // The copy itself is a file like any other: sent as it is.
  auto raw = Call("GET", s.Url("/static/big.js.gz"), {"Accept-Encoding: gzip"});
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.Header("content-type"), "application/gzip");
  EXPECT_FALSE(raw.Has("content-encoding"));
  EXPECT_TRUE(raw.body == site.jsGz);
  // Asked for by its own name, the link is refused like any other that leaves the root.
  EXPECT_EQ(Call("GET", s.Url("/static/outgz.js.gz")).status, 404);

  // Once the copy is renewed it is used.
  Gzip(site.root + "/stale.js");
  // The new copy has the time of its source, so equal times count as fresh. The server is still
  // the same one, so copies are looked up again after it has started.
  auto renewed = Call("GET", s.Url("/static/stale.js"), {"Accept-Encoding: gzip"});
  EXPECT_EQ(renewed.Header("content-encoding"), "gzip");
}

TEST(StaticGzip, RevalidationAndRangesStayCorrect) {
  GzipSite site;
  TestServer s([&](Engine& e) { GzipConsole(e, site); });
  auto plain = Get(s.Url("/static/big.js"));
  auto gz = Call("GET", s.Url("/static/big.js"), {"Accept-Encoding: gzip"});
  ASSERT_EQ(gz.Header("content-encoding"), "gzip");
  // Both forms carry the file's date, and a copy the browser holds is confirmed with a 304.
  ASSERT_TRUE(plain.Has("last-modified"));
  // The date is that of the file, not of the copy, so a client that switches between the two forms
  // can still revalidate.
  EXPECT_EQ(gz.Header("last-modified"), plain.Header("last-modified"));
  auto again = Call("GET", s.Url("/static/big.js"),
                    {"Accept-Encoding: gzip", "If-Modified-Since: " + gz.Header("last-modified")});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  // A 304 updates what a cache has stored, so it must carry Vary as the full answer does.
  EXPECT_EQ(again.Header("vary"), "Accept-Encoding");
  EXPECT_FALSE(again.Has("content-encoding"));
  // A Range request is answered from the file as it is (whole, as static serving has no ranges).
  auto range = Call("GET", s.Url("/static/big.js"), {"Accept-Encoding: gzip", "Range: bytes=0-9"});
  // A client asking for bytes 0 to 9 means offsets in the file, which would point at other data in
  // a gzip stream; hence the uncompressed form.
  EXPECT_EQ(range.status, 200);
  EXPECT_FALSE(range.Has("content-encoding"));
  EXPECT_EQ(range.Header("vary"), "Accept-Encoding");
  EXPECT_TRUE(range.body == site.js);
  // The root's protections hold for requests that accept gzip as well.
  for (const char* path : {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/up/secret.txt"}) {
    auto r = Call("GET", s.Url(path), {"Accept-Encoding: gzip"});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << path;
  }
}

namespace {
// Values are compared as whole strings, so even a changed order or spacing in one of these lists
// makes the tests fail.
const std::vector<std::pair<std::string, std::string>> kCorsHeaders = {
    {"access-control-allow-origin", "*"},
    {"access-control-allow-methods", "POST, GET, OPTIONS, PUT, DELETE, UPDATE"},
    {"access-control-allow-headers", "*"},
    {"access-control-expose-headers",
     "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Cache-Control, Content-Language, "
     "Content-Type"},
    {"access-control-allow-credentials", "true"},
};

// With present false none of the headers may appear, not even one with a different value.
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
  // None of these paths has an OPTIONS route, so each request takes the no-route path, which
  // includes Cors. It answers 204 there before the JSON 404 can be written, even for the static
  // path whose GET route was registered earlier.
  for (const char* path : {"/api/x", "/api/unknown", "/static/app.js", "/anything/else"}) {
    auto r = Call("OPTIONS", s.Url(path));
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.body, "") << path;
    ExpectCors(r, true, std::string("OPTIONS ") + path);
  }
  auto api = Get(s.Url("/api/x"));
  EXPECT_EQ(api.body, "x");
  ExpectCors(api, true, "GET /api/x");
  auto miss = Get(s.Url("/api/nothing"));
  EXPECT_EQ(miss.status, 404);
  // A browser hides an error from the page unless it carries these headers, so a miss needs them
  // as well.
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
  // Without Cors no one answers OPTIONS, and the message shows that the request went through
  // ordinary routing under its own method.
  EXPECT_EQ(r.body, R"({"code":404,"msg":"not found 'OPTIONS:/api/x'"})");
  ExpectCors(r, false, "OPTIONS");
  ExpectCors(Get(s.Url("/api/x")), false, "GET");
}
