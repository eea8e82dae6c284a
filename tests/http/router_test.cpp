/*
 * Checks how a request finds its handler and what the chain of middleware does around it. Apart
 * from the test of refused route tables, which needs just a bare Engine, each test gives
 * TestServer a function that registers routes and then judges real HTTP answers. Registration
 * order matters: a route keeps the middleware that was in place when it was added, while the
 * no-route path also runs engine middleware added later. Middleware passes control on with Next
 * and gets it back once the rest of the chain has finished, so headers may still be set at that
 * point.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "test_util.hpp"

using base::http::Context;
using base::http::Engine;
using httptest::Call;
using httptest::Get;
using httptest::JsonNoRoute;
using httptest::TestServer;

namespace {


}  // namespace

TEST(Router, PathParametersAreDecodedAndMatchOneSegment) {
  TestServer s([](Engine& e) {
    // Param("x") names no parameter of this route and yields an empty string, hence the trailing
    // "|" in the expected body.
    e.GET("/api/users/:id/files/:name",
          [](Context& c) { c.String(200, c.Req().Param("id") + "|" + c.Req().Param("name") + "|" + c.Req().Param("x")); });
  });
  // The path is split at real slashes before decoding, so %2F stays inside the segment and only
  // then becomes the slash in "a b/c".
  auto r = Get(s.Url("/api/users/42/files/a%20b%2Fc%E4%B8%AD.txt"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "42|a b/c\xE4\xB8\xAD.txt|");
  // A parameter never spans a slash, and an empty segment is no value.
  EXPECT_EQ(Get(s.Url("/api/users/42/files/a/b")).status, 404);
  EXPECT_EQ(Get(s.Url("/api/users//files/a")).status, 404);
}

TEST(Router, ExactSegmentsBeatParametersAndTheSearchBacksUp) {
  TestServer s([](Engine& e) {
    e.GET("/a/new", [](Context& c) { c.String(200, "static"); });
    e.GET("/a/:id", [](Context& c) { c.String(200, "param " + c.Req().Param("id")); });
    e.GET("/a/:id/x", [](Context& c) { c.String(200, "param-x " + c.Req().Param("id")); });
    // Registered before /b/:id, yet /b/1 must reach the parameter route: the kind of segment
    // decides, not the order of registration. For /b/1/2 the parameter takes "1", finds no child
    // for "2", and the search falls back here with a value that keeps its leading slash.
    e.GET("/b/*rest", [](Context& c) { c.String(200, "rest " + c.Req().Param("rest")); });
    e.GET("/b/:id", [](Context& c) { c.String(200, "b-param " + c.Req().Param("id")); });
  });
  struct Case {
    const char* path;
    const char* body;
  } cases[] = {
      {"/a/new", "static"},
      {"/a/7", "param 7"},
      {"/a/new/x", "param-x new"},  // /a/new has no child x: back up to the parameter
      {"/b/1", "b-param 1"},
      {"/b/1/2", "rest /1/2"},
  };
  for (const auto& tc : cases) {
    auto r = Get(s.Url(tc.path));
    EXPECT_EQ(r.status, 200) << tc.path;
    EXPECT_EQ(r.body, tc.body) << tc.path;
  }
}

TEST(Router, AnotherMethodOrNoRouteGoesToTheNoRouteHandler) {
  TestServer s([](Engine& e) {
    JsonNoRoute(e);
    e.GET("/api/thing", [](Context& c) { c.String(200, "ok"); });
  });
  // The path exists for GET only, and the answer is still the plain 404 of the no-route handler,
  // not a 405.
  auto post = Call("POST", s.Url("/api/thing"));
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(post.body, R"({"code":404,"msg":"not found 'POST:/api/thing'"})");
  // The message must name the path without its query string.
  auto none = Get(s.Url("/api/nothing?x=1"));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"code":404,"msg":"not found 'GET:/api/nothing'"})");
  EXPECT_EQ(none.Header("content-type"), "application/json; charset=utf-8");
  // HEAD is its own method: no GET route answers it.
  EXPECT_EQ(Call("HEAD", s.Url("/api/thing")).status, 404);
}

TEST(Router, DefaultNoRouteIsAnEmpty404) {
  TestServer s([](Engine& e) {});
  auto r = Get(s.Url("/x"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  // An explicit zero length tells a keep-alive client that the answer is complete.
  EXPECT_EQ(r.Header("content-length"), "0");
}

TEST(Router, GroupsJoinPrefixesAndCaptureTheirMiddlewareAtRegistration) {
  TestServer s([](Engine& e) {
    // Returns a middleware that owns a copy of t; a reference would dangle, since the parameter is
    // gone long before a request arrives.
    auto trace = [](std::string t) {
      return [t](Context& c) {
        c.SetHeader("X-" + t, "1");
        c.Next();
      };
    };
    e.Use(trace("engine"));
    auto api = e.Group("/api");
    api.GET("/before", [](Context& c) { c.String(200, "before"); });
    api.Use(trace("api"));
    // Joining supplies the missing slash in front and does not double the one at the end: "/api" +
    // "v1/" + "/x" gives /api/v1/x. The new group also inherits the middleware api has by now.
    auto v1 = api.Group("v1/");
    v1.GET("/x", [](Context& c) { c.String(200, "x"); });
    // An empty path keeps the trailing slash of the prefix, so this route is /api/v1/.
    v1.GET("", [](Context& c) { c.String(200, "v1 root"); });
  });
  auto before = Get(s.Url("/api/before"));
  EXPECT_EQ(before.body, "before");
  EXPECT_TRUE(before.Has("x-engine"));
  EXPECT_FALSE(before.Has("x-api"));  // registered before the group's Use
  auto x = Get(s.Url("/api/v1/x"));
  EXPECT_EQ(x.body, "x");
  EXPECT_TRUE(x.Has("x-engine"));
  EXPECT_TRUE(x.Has("x-api"));
  EXPECT_EQ(Get(s.Url("/api/v1/")).body, "v1 root");
}

TEST(Router, NextAndAbortWorkLikeAChain) {
  TestServer s([](Engine& e) {
    auto g = e.Group("/g");
    // With ?stop the second middleware aborts and returns, the handler is skipped, and control
    // still comes back here after Next. The header set then must reach the client, so the answer
    // cannot go out before the chain has ended.
    g.Use([](Context& c) {
      c.Next();
      // Runs after the rest of the chain: the aborting middleware and the handler are done.
      c.SetHeader("X-After", c.IsAborted() ? "aborted" : "not-aborted");
    });
    g.Use([](Context& c) {
      // Tests for presence, not content: "?stop" without a value still gives a non-empty optional.
      if (c.Req().Query("stop")) {
        c.AbortWithStatus(403);
        return;
      }
      c.Next();
    });
    g.GET("/h", [](Context& c) { c.String(200, "handler"); });
  });
  auto ok = Get(s.Url("/g/h"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "handler");
  EXPECT_EQ(ok.Header("x-after"), "not-aborted");
  auto stopped = Get(s.Url("/g/h?stop"));
  EXPECT_EQ(stopped.status, 403);
  EXPECT_EQ(stopped.body, "");
  EXPECT_EQ(stopped.Header("x-after"), "aborted");
}

TEST(Router, EngineMiddlewareRunsBeforeNoRouteWheneverAdded) {
  TestServer s([](Engine& e) {
    JsonNoRoute(e);
    e.GET("/early", [](Context& c) { c.String(200, "early"); });
    // Added between the two routes: /early has already fixed its chain without it and /later picks
    // it up. The no-route handler was set first, yet a miss runs this as well.
    e.Use([](Context& c) {
      c.SetHeader("X-Late", "1");
      c.Next();
    });
    e.GET("/later", [](Context& c) { c.String(200, "later"); });
  });
  EXPECT_FALSE(Get(s.Url("/early")).Has("x-late"));
  EXPECT_TRUE(Get(s.Url("/later")).Has("x-late"));
  auto miss = Get(s.Url("/missing"));
  EXPECT_EQ(miss.status, 404);
  EXPECT_TRUE(miss.Has("x-late"));
}

TEST(Router, BadRouteTablesAreRefused) {
  // No server is needed, since a bad route is refused by an exception at registration.
  Engine e;
  e.GET("/a/:id", [](Context&) {});
  EXPECT_THROW(e.GET("/a/:id", [](Context&) {}), std::invalid_argument);
  // The same position is already called :id, and one position cannot carry two parameter names.
  EXPECT_THROW(e.GET("/a/:name/x", [](Context&) {}), std::invalid_argument);
  // A catch-all takes the whole rest of the path, so no segment may follow it.
  EXPECT_THROW(e.GET("/b/*rest/x", [](Context&) {}), std::invalid_argument);
  EXPECT_THROW(e.GET("/c/:", [](Context&) {}), std::invalid_argument);
  // Static routes accept literal prefixes only, neither parameters nor catch-alls.
  EXPECT_THROW(e.Static("/s/:x", "/tmp"), std::invalid_argument);
  EXPECT_THROW(e.StaticFile("/f/*x", "/tmp/x"), std::invalid_argument);
  EXPECT_NO_THROW(e.POST("/a/:id", [](Context&) {}));  // another method has its own tree
}

TEST(Router, QueryParameters) {
  TestServer s([](Engine& e) {
    e.GET("/q", [](Context& c) {
      boost::json::object o;
      for (const char* k : {"a", "b", "c", "d", "e", "missing", "q", "p"}) {
        auto v = c.Req().Query(k);
        // JSON null marks an absent key, which keeps it apart from a key that is present with an
        // empty value.
        o[k] = v ? boost::json::value(*v) : boost::json::value(nullptr);
      }
      boost::json::array all;
      for (const auto& [k, v] : c.Req().QueryAll()) all.push_back(boost::json::array{boost::json::string(k), boost::json::string(v)});
      o["all"] = all;
      c.JSON(200, o);
    });
  });
  auto r = Get(s.Url("/q?a=1&b=&c&d=x%20y+z&e=%E4%B8%AD&a=2"));
  ASSERT_EQ(r.status, 200);
  auto v = boost::json::parse(r.body).as_object();
  EXPECT_EQ(v["a"], "1");  // the first of repeated keys
  EXPECT_EQ(v["b"], "");   // `b=`
  EXPECT_EQ(v["c"], "");   // `c` alone
  // Both %20 and "+" become a space in a query.
  EXPECT_EQ(v["d"], "x y z");
  EXPECT_EQ(v["e"], "\xE4\xB8\xAD");
  EXPECT_TRUE(v["missing"].is_null());
  // All pairs are kept in their order: a, b, c, d, e and the second a, which therefore sits at
  // index 5.
  EXPECT_EQ(v["all"].as_array().size(), 6u);
  EXPECT_EQ(v["all"].as_array()[5], (boost::json::array{"a", "2"}));

  // Characters a strict parser refuses are taken literally instead of losing the whole query.
  auto sloppy = Get(s.Url("/q?q=a|b{c}&p=%zz"));
  auto w = boost::json::parse(sloppy.body).as_object();
  EXPECT_EQ(w["q"], "a|b{c}");
  // An invalid escape stays as written in a query, whereas the server answers 400 to one in the
  // path.
  EXPECT_EQ(w["p"], "%zz");
}

TEST(Router, AHandlerThatThrowsEndsOnlyItsConnection) {
  TestServer s([](Engine& e) {
    e.GET("/boom", [](Context&) { throw std::runtime_error("boom"); });
    e.GET("/ok", [](Context& c) { c.String(200, "ok"); });
  });
  auto boom = Get(s.Url("/boom"));
  EXPECT_EQ(boom.status, 0);  // no answer at all
  // The second request needs a new connection and a living process, so it shows that the exception
  // went no further.
  EXPECT_EQ(Get(s.Url("/ok")).body, "ok");
}

TEST(Router, HeaderValuesCannotSplitTheResponse) {
  TestServer s([](Engine& e) {
    e.GET("/h", [](Context& c) {
      // Written as they are, these line breaks would end the header and start a second one, then a
      // body.
      c.SetHeader("X-Name", "a.txt\r\nX-Injected: 1\r\n\r\nbody");
      c.SetHeader("Bad Name", "x");  // not a header token: ignored
      c.SetHeader("X-Gone", "1");
      c.SetHeader("X-Gone", "");  // an empty value removes it
      c.String(200, "ok");
    });
  });
  auto r = Get(s.Url("/h"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  // Only the CR and LF characters are dropped; the rest of the value stays and is joined into one
  // harmless line.
  EXPECT_EQ(r.Header("x-name"), "a.txtX-Injected: 1body");
  EXPECT_FALSE(r.Has("x-injected"));
  EXPECT_FALSE(r.Has("bad name"));
  EXPECT_FALSE(r.Has("x-gone"));
}
