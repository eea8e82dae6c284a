/*
 * Drives a live server, largely over raw sockets, to check its connection rules: keep-alive,
 * pipelining, limits, time-outs, shutdown, TLS and which thread runs a handler. Routes supplies
 * the shared endpoints, GetReq builds a minimal request, and RawConn sends the given bytes
 * unchanged, which is what malformed and pipelined input needs. Answers on a connection come back
 * in request order, so reads must follow the order of the sends. Where a test has to act while a
 * handler is running, the handler signals through a promise or a counter first, so the test does
 * not depend on a guessed delay.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "test_util.hpp"
#include "support/eventually.hpp"

using base::http::Context;
using base::http::Engine;
using httptest::Get;
using httptest::RawConn;
using httptest::TestServer;
using namespace std::chrono_literals;

namespace {

// Shared by the tests of this process and never reset, so a test has to compare with a reading
// taken earlier, not with zero.
std::atomic<int> sleepsStarted{0};  // /sleep requests whose handler runs or ran

void Routes(Engine& e) {
  e.GET("/hello", [](Context& c) { c.String(200, "hello"); });
  e.POST("/echo", [](Context& c) { c.String(200, c.Req().Body()); });
  e.GET("/sleep", [](Context& c) {
    ++sleepsStarted;
    // A missing ms means no delay; text that is not a number makes stoi throw.
    auto ms = std::stoi(c.Req().Query("ms").value_or("0"));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    c.String(200, "slept " + std::to_string(ms));
  });
}

// extra must consist of whole header lines, each with its own CRLF, because the final CRLF added
// here is the blank line that ends the headers.
std::string GetReq(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

}  // namespace

TEST(Server, KeepAliveAndHttp10) {
  TestServer s(Routes);
  {
    RawConn c(s.port);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(c.Send(GetReq("/hello")));
      auto r = c.ReadResponse();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "hello");
      // HTTP/1.1 connections persist by default, so the server must not announce a close unless
      // asked.
      EXPECT_NE(r.Header("connection"), "close");
      EXPECT_TRUE(r.Has("date"));
    }
    ASSERT_TRUE(c.Send(GetReq("/hello", "Connection: close\r\n")));
    auto last = c.ReadResponse();
    EXPECT_EQ(last.body, "hello");
    EXPECT_EQ(last.Header("connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    RawConn c(s.port);
    // HTTP/1.0 has the opposite default: without a keep-alive request the connection ends after
    // one answer. It also needs no Host header.
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.0\r\n\r\n"));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    RawConn c(s.port);
    // An HTTP/1.0 client must ask to keep the connection, and the server must confirm it. The
    // second round proves that the connection really stayed open.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(c.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
      auto r = c.ReadResponse();
      EXPECT_EQ(r.body, "hello");
      EXPECT_EQ(r.Header("connection"), "keep-alive");
    }
  }
}

TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
  TestServer s(Routes);
  RawConn c(s.port);
  // The slowest request comes first: if answers left as soon as they were ready, "hello" would
  // overtake "slept 150". The POST in the middle also checks that exactly 5 body bytes are
  // consumed before the next request is parsed.
  std::string batch = GetReq("/sleep?ms=150") + GetReq("/hello") +
                      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nabcde" + GetReq("/sleep?ms=10");
  ASSERT_TRUE(c.Send(batch));
  EXPECT_EQ(c.ReadResponse().body, "slept 150");
  EXPECT_EQ(c.ReadResponse().body, "hello");
  EXPECT_EQ(c.ReadResponse().body, "abcde");
  EXPECT_EQ(c.ReadResponse().body, "slept 10");
}

TEST(Server, LimitsGetClearAnswersAndCloseOnlyThatConnection) {
  base::http::ServerOptions o;
  // 1 MiB is 1048576 bytes, so the Content-Length of 1048577 below is one byte too many and is
  // refused although just three bytes of body follow.
  o.maxBodySize = 1 << 20;
  o.maxHeaderSize = 8 * 1024;
  TestServer s(Routes, o);
  RawConn bystander(s.port);  // an open keep-alive connection must not notice anything
  ASSERT_TRUE(bystander.Send(GetReq("/hello")));
  ASSERT_EQ(bystander.ReadResponse().status, 200);

  // The chunked case sends a first chunk of 0x100000 bytes, exactly the limit, and then 0x10 more,
  // so the sum over the chunks has to be counted. An overlong target gets 414 and not the 431 of
  // overlong headers.
  struct Case {
    std::string name, request;
    long status;
  } cases[] = {
      {"header too large", GetReq("/hello", "X-Big: " + std::string(9000, 'a') + "\r\n"), 431},
      {"many headers", GetReq("/hello", [] {
         // No single line is large, but 400 lines together exceed the 8192 bytes allowed, so the
         // limit covers the header section as a whole.
         std::string h;
         for (int i = 0; i < 400; ++i) h += "X-H" + std::to_string(i) + ": vvvvvvvvvvvvvvvvvvvv\r\n";
         return h;
       }()), 431},
      {"target too long", GetReq("/" + std::string(9000, 'a')), 414},
      {"body too large", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1048577\r\n\r\nabc", 413},
      {"chunked body too large",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + std::string(0x100000, 'x') +
           "\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n",
       413},
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"length and chunked", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"bad content length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n", 400},
      {"bad chunk", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"missing host", "GET /hello HTTP/1.1\r\n\r\n", 400},
      {"bad escape", GetReq("/a%zzb"), 400},
      {"not origin form", "GET hello HTTP/1.1\r\nHost: t\r\n\r\n", 400},
  };
  for (const auto& tc : cases) {
    RawConn c(s.port);
    c.Send(tc.request);  // may fail half-way once the server has answered and closed
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, tc.status) << tc.name;
    // After a refused request the start of the next one can't be relied on, so the server
    // announces the close and then carries it out.
    EXPECT_EQ(r.Header("connection"), "close") << tc.name;
    EXPECT_FALSE(r.body.empty()) << tc.name;
    EXPECT_TRUE(c.WaitClosed()) << tc.name;
  }
  EXPECT_EQ(Get(s.Url("/hello")).body, "hello");
  ASSERT_TRUE(bystander.Send(GetReq("/hello")));
  EXPECT_EQ(bystander.ReadResponse().body, "hello");

  // Just within the limits passes.
  RawConn ok(s.port);
  // Exactly the limit, which is still allowed.
  std::string body(1 << 20, 'b');
  ASSERT_TRUE(ok.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\n\r\n" + body));
  auto r = ok.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), body.size());
}

TEST(Server, AbsoluteFormTargetsAreCutToTheirPath) {
  TestServer s(Routes);
  RawConn c(s.port);
  // Proxies send targets in this form. Routing must see /hello alone, or no route would match.
  ASSERT_TRUE(c.Send("GET http://example.test/hello HTTP/1.1\r\nHost: example.test\r\n\r\n"));
  EXPECT_EQ(c.ReadResponse().body, "hello");
}

TEST(Server, ContinueIsSentBeforeALargeBody) {
  TestServer s(Routes);
  RawConn c(s.port);
  // Only the headers go out here. A server that waited for the 4 body bytes before answering would
  // stall, since the client holds them back until it sees the 100.
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  // The argument makes the reader return the interim answer itself, so the final one can be read
  // separately below.
  auto interim = c.ReadResponse(true);
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(c.Send("data"));
  auto r = c.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "data");
}

TEST(Server, IdleConnectionsCloseButSlowHandlersDoNot) {
  base::http::ServerOptions o;
  // The handler below sleeps 2.5 times this long, so a timer that also ran during handling would
  // cut it off.
  o.idleTimeoutSeconds = 1;
  TestServer s(Routes, o);
  RawConn idle(s.port);
  ASSERT_TRUE(idle.Send(GetReq("/hello")));
  ASSERT_EQ(idle.ReadResponse().status, 200);
  RawConn silent(s.port);  // never sends a byte
  // A longer read time-out than usual, since the answer takes 2500 ms and the two waits below come
  // first.
  RawConn slow(s.port, 8000);
  ASSERT_TRUE(slow.Send(GetReq("/sleep?ms=2500")));
  EXPECT_TRUE(idle.WaitClosed(4000));
  EXPECT_TRUE(silent.WaitClosed(4000));
  auto r = slow.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "slept 2500");
}

TEST(Server, StopFinishesInFlightRequestsAndClosesIdleOnes) {
  // Declared before the server so that it outlives the handler's reference. set_value may be
  // called once only, so /work must be requested a single time.
  std::promise<void> started;
  auto startedFuture = started.get_future();
  TestServer s([&](Engine& e) {
    e.GET("/work", [&](Context& c) {
      started.set_value();
      std::this_thread::sleep_for(400ms);
      c.String(200, "done");
    });
    Routes(e);
  });
  RawConn idle(s.port);
  ASSERT_TRUE(idle.Send(GetReq("/hello")));
  ASSERT_EQ(idle.ReadResponse().status, 200);

  RawConn busy(s.port);
  ASSERT_TRUE(busy.Send(GetReq("/work")));
  // Stop must find the request in progress; without this wait it could run before the server had
  // even read it.
  ASSERT_EQ(startedFuture.wait_for(5s), std::future_status::ready);
  auto t0 = std::chrono::steady_clock::now();
  // Runs on its own thread so that this one can read the answer while the server is draining.
  std::thread stopper([&] { s.Stop(10); });
  auto r = busy.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  // The client did not ask for a close; the server adds it because it is shutting down.
  EXPECT_EQ(r.Header("connection"), "close");
  EXPECT_TRUE(idle.WaitClosed(2000));
  stopper.join();
  // Serve returned once the in-flight request was done, well before the drain limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The listening socket is gone too, so a new connection fails in the constructor.
  EXPECT_THROW(RawConn late(s.port), std::runtime_error);
}

TEST(Server, StopGivesUpOnDrainingAfterTheLimit) {
  TestServer s(Routes);
  RawConn busy(s.port);
  // Read before the request is sent, so the wait below cannot be satisfied by a sleep of an
  // earlier test.
  const int before = sleepsStarted;
  ASSERT_TRUE(busy.Send(GetReq("/sleep?ms=1500")));
  ASSERT_TRUE(quillon_test::Eventually([&] { return sleepsStarted > before; }));
  auto t0 = std::chrono::steady_clock::now();
  // A limit of 0 allows no draining time. The 3 s bound still leaves room for the 1500 ms handler
  // to run to its end.
  s.Stop(0);
  // The handler still ends (it cannot be interrupted) but its connection is gone.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(busy.WaitClosed(100));
}

TEST(Server, TlsServesHttpsOnly) {
  const auto& cert = httptest::SelfSignedCert();
  base::http::ServerOptions o;
  o.tls = true;
  o.certFile = cert.cert;
  o.keyFile = cert.key;
  TestServer s(Routes, o);
  httptest::Request r;
  r.url = s.Url("/hello");
  // A self-signed certificate is its own issuer, so naming it as the CA file lets the client
  // verify it.
  r.caFile = cert.cert;
  auto ok = httptest::Fetch(r);
  EXPECT_EQ(ok.status, 200) << ok.error;
  EXPECT_EQ(ok.body, "hello");

  auto plain = Get("http://127.0.0.1:" + std::to_string(s.port) + "/hello");
  EXPECT_EQ(plain.status, 0);

  RawConn raw(s.port);  // plain bytes on the TLS port: no HTTP answer, the connection ends
  ASSERT_TRUE(raw.Send(GetReq("/hello")));
  EXPECT_TRUE(raw.WaitClosed());

  // Keep-alive and a body over TLS.
  RawConn tls(s.port, 5000, cert.cert);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(tls.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"));
    EXPECT_EQ(tls.ReadResponse().body, "abc");
  }
  EXPECT_EQ(httptest::Fetch(r).body, "hello");
}

TEST(Server, ListensOnAllInterfacesForABarePort) {
  // An empty host means all interfaces, and port 0 lets the system choose a free port, which the
  // test server then reports in its URL.
  TestServer s(Routes, {}, ":0");
  EXPECT_EQ(Get(s.Url("/hello")).body, "hello");
}

TEST(Server, ListenFailuresAreClear) {
  Engine e;
  base::http::ServerOptions bad;
  bad.tls = true;
  bad.certFile = "/nonexistent/cert.pem";
  bad.keyFile = "/nonexistent/key.pem";
  // Constructed outside the try block: the missing certificate must be reported by Listen, not
  // here.
  base::http::Server tlsServer(e, bad);
  try {
    tlsServer.Listen("127.0.0.1:0");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& ex) {
    // The text must name the file, so that whoever set the path can see which one is wrong.
    EXPECT_NE(std::string(ex.what()).find("/nonexistent/cert.pem"), std::string::npos) << ex.what();
  }

  TestServer taken([](Engine&) {});
  base::http::Server second(e, {});
  try {
    // The port is held by a running server, so binding it again has to fail with the system's
    // reason in the text.
    second.Listen("127.0.0.1:" + std::to_string(taken.port));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& ex) {
    EXPECT_NE(std::string(ex.what()).find("in use"), std::string::npos) << ex.what();
  }
  // The same object may be tried again after a failed Listen; here the address has no port at all.
  EXPECT_THROW(second.Listen("nonsense"), std::runtime_error);
}

TEST(Server, ManyConcurrentClients) {
  TestServer s(Routes);
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      RawConn c(s.port);
      for (int i = 0; i < 50; ++i) {
        // The numbers run from 10 to 59, always two digits, which is why Content-Length can be
        // fixed at 2. A failed send ends this client early and shows up as a lower count.
        if (!c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n" + std::to_string(10 + i))) return;
        if (c.ReadResponse().body == std::to_string(10 + i)) ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  // 8 clients times 50 requests; an answer delivered to the wrong connection or out of turn would
  // usually fail the comparison and lower the sum.
  EXPECT_EQ(good.load(), 400);
}

// Inline routes and the NoRoute chain run on the I/O thread: they answer while every worker is
// held, and on a connection they keep their place among the requests before and after them.
TEST(Server, InlineRoutesAnswerWhileEveryWorkerIsBusyAndKeepTheirPlace) {
  std::promise<void> release;
  // The handler waits on this until the test releases it. Like the counter, it is declared before
  // the server because the handler refers to it.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  base::http::ServerOptions opts;
  // With a single worker, one /hold request is enough to occupy them all.
  opts.workerThreads = 1;
  opts.ioThreads = 1;
  TestServer s(
      [&](Engine& e) {
        Routes(e);
        e.NoRoute([](Context& c) { c.String(404, "none"); });
        e.NoRouteInline();
        e.HandleInline("GET", "/quick", [](Context& c) { c.String(200, "quick " + c.Req().Query("n").value_or("")); });
        e.GET("/hold", [&](Context& c) {
          ++held;
          released.wait();
          c.String(200, "held");
        });
      },
      opts);

  RawConn holder(s.port);
  ASSERT_TRUE(holder.Send(GetReq("/hold")));
  // Until the handler has really started, the worker might still be free and the test would prove
  // nothing.
  ASSERT_TRUE(quillon_test::Eventually([&] { return held.load() == 1; }, 1s));

  // The short read time-out keeps the wait for an answer that must not come to one second.
  RawConn other(s.port, 1000);
  ASSERT_TRUE(other.Send(GetReq("/quick?n=1") + GetReq("/missing") + GetReq("/quick?n=2")));
  EXPECT_EQ(other.ReadResponse().body, "quick 1");
  auto missing = other.ReadResponse();
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "none");
  EXPECT_EQ(other.ReadResponse().body, "quick 2");

  // A worker route behind them waits for the worker; an inline one queued after it keeps its turn.
  ASSERT_TRUE(other.Send(GetReq("/hello") + GetReq("/quick?n=3")));
  // /quick?n=3 could run at once, but its answer has to stay behind that of /hello, which needs
  // the held worker, so neither arrives.
  EXPECT_EQ(other.ReadResponse().status, 0);  // nothing within the read time-out
  release.set_value();
  EXPECT_EQ(holder.ReadResponse().body, "held");
  // The read that timed out has taken nothing from the connection, so both answers still follow in
  // order.
  EXPECT_EQ(other.ReadResponse().body, "hello");
  EXPECT_EQ(other.ReadResponse().body, "quick 3");
}
