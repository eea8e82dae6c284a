// Requests a hostile client sends to crash the server, take its memory or smuggle a second
// request past a proxy. Each must end its own connection with a clear status and leave the
// server serving everyone else.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <vector>

#include "support/eventually.hpp"
#include "test_util.hpp"

using base::http::Context;
using base::http::Engine;
using httptest::Get;
using httptest::RawConn;
using httptest::TestServer;
using namespace std::chrono_literals;

namespace {

void Routes(Engine& e) {
  e.GET("/hello", [](Context& c) { c.String(200, "hello"); });
  e.POST("/echo", [](Context& c) { c.String(200, c.Req().Body()); });
  e.GET("/smuggled", [](Context& c) { c.String(200, "smuggled"); });
}

std::string Post(const std::string& headers, const std::string& body) {
  return "POST /echo HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n" + body;
}

std::string Chunked(const std::string& chunks) { return Post("Transfer-Encoding: chunked\r\n", chunks); }

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Virtual size of this process in KiB (the test server runs in it).
long VmSizeKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  return -1;
}

}  // namespace

TEST(HostileRequest, FramingAndOutOfBodyBytesAreRefused) {
  TestServer s(Routes);  // default limits
  struct Case {
    std::string name, request;
    long status;
  } cases[] = {
      // Beast's field store throws past 65,533 bytes: this once ended the process.
      {"trailer value of 65534 bytes", Chunked("0\r\nX: " + std::string(65534, 't') + "\r\n\r\n"), 431},
      {"trailer block past the header limit", Chunked("0\r\n" + Repeat("X-T: " + std::string(1000, 'v') + "\r\n", 40) + "\r\n"), 431},
      {"one chunk extension of 150 KiB", Chunked("1;" + std::string(150 * 1024, 'e') + "\r\nx\r\n0\r\n\r\n"), 431},
      {"chunk extensions adding up", Chunked(Repeat("1;" + std::string(1000, 'e') + "\r\nx\r\n", 80) + "0\r\n\r\n"), 400},
      {"coding after chunked", Post("Transfer-Encoding: chunked, gzip\r\n", "0\r\n\r\n"), 400},
      {"xchunked", Post("Transfer-Encoding: xchunked\r\n", "0\r\n\r\n"), 400},
      {"gzip alone", Post("Transfer-Encoding: gzip\r\n", "0\r\n\r\n"), 400},
      {"identity", Post("Transfer-Encoding: identity\r\n", "0\r\n\r\n"), 400},
      {"two transfer-encoding fields", Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400},
      {"transfer-encoding in HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"coding before chunked", Post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), 501},
      {"two Host fields", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
  };
  for (const auto& tc : cases) {
    RawConn c(s.port);
    // Whatever follows must never be answered as a request of its own.
    c.Send(tc.request + "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_EQ(r.Header("connection"), "close") << tc.name;
    EXPECT_TRUE(c.WaitClosed()) << tc.name;
    EXPECT_EQ(c.Pending().find("smuggled"), std::string::npos) << tc.name;
    EXPECT_EQ(Get(s.Url("/hello")).body, "hello") << "server still serves after: " << tc.name;
  }
  // Plain chunked bodies with a modest trailer and extensions still pass.
  RawConn ok(s.port);
  ASSERT_TRUE(ok.Send(Chunked("3;name=v\r\nabc\r\n2\r\nde\r\n0\r\nX-Sum: 1\r\n\r\n")));
  auto r = ok.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "abcde");
}

TEST(HostileRequest, JsonBodiesHaveTheirOwnLimit) {
  base::http::ServerOptions o;
  o.maxJsonBodySize = 1000;
  TestServer s(Routes, o);
  struct Case {
    std::string name, request;
    long status;
  } cases[] = {
      {"json over its limit", Post("Content-Type: application/json\r\nContent-Length: 1001\r\n", std::string(1001, ' ')), 413},
      {"json type with parameters", Post("Content-Type: Application/JSON; charset=utf-8\r\nContent-Length: 1001\r\n", std::string(1001, ' ')), 413},
      {"+json type", Post("Content-Type: application/merge-patch+json\r\nContent-Length: 1001\r\n", std::string(1001, ' ')), 413},
      {"chunked json over its limit",
       Post("Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n", "3e9\r\n" + std::string(1001, ' ') + "\r\n0\r\n\r\n"),
       413},
      {"json at its limit", Post("Content-Type: application/json\r\nContent-Length: 1000\r\n", std::string(1000, ' ')), 200},
      {"upload past the json limit", Post("Content-Type: application/octet-stream\r\nContent-Length: 5000\r\n", std::string(5000, 'u')), 200},
  };
  for (const auto& tc : cases) {
    RawConn c(s.port);
    c.Send(tc.request);
    EXPECT_EQ(c.ReadResponse().status, tc.status) << tc.name;
  }
}

TEST(HostileRequest, DeclaredLengthsAreNotReservedBeforeTheBytesArrive) {
  TestServer s(Routes);  // 64 MiB bodies allowed
  std::vector<std::unique_ptr<RawConn>> conns;
  long before = VmSizeKb();
  for (int i = 0; i < 40; ++i) {
    conns.push_back(std::make_unique<RawConn>(s.port));
    ASSERT_TRUE(conns.back()->Send(Post("Content-Length: 67108864\r\n", "x")));
  }
  std::this_thread::sleep_for(300ms);
  long grown = VmSizeKb() - before;
  // Reserving would take 40 x 64 MiB = 2.5 GiB of address space.
  EXPECT_LT(grown, 512 * 1024) << "grew by " << grown << " KiB";
}

TEST(HostileRequest, BodiesInMemoryShareOneBudget) {
  base::http::ServerOptions o;
  o.maxBodyMemory = 1 << 20;
  TestServer s(Routes, o);
  RawConn hog(s.port);
  ASSERT_TRUE(hog.Send(Post("Content-Length: 2000000\r\n", std::string(900 * 1024, 'h'))));
  std::this_thread::sleep_for(200ms);

  RawConn late(s.port);
  late.Send(Post("Content-Length: 400000\r\n", std::string(400000, 'l')));
  auto r = late.ReadResponse();
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(late.WaitClosed());

  // Small requests without a body still pass, and the budget comes back when the hog goes.
  EXPECT_EQ(Get(s.Url("/hello")).status, 200);
  hog.Send("");
  ::shutdown(hog.fd(), SHUT_RDWR);
  // Once the server has seen the hog go, a body of the same size is taken again.
  int status = 0;
  EXPECT_TRUE(quillon_test::Eventually([&] {
    RawConn after(s.port);
    if (!after.Send(Post("Content-Length: 400000\r\n", std::string(400000, 'a')))) return false;
    status = after.ReadResponse().status;
    return status == 200;
  })) << status;
}

TEST(HostileRequest, ABodyTrickledInIsCutOff) {
  base::http::ServerOptions o;
  o.bodyGraceSeconds = 1;
  o.minBodyRate = 1000;
  TestServer s(Routes, o);
  RawConn c(s.port, 8000);
  ASSERT_TRUE(c.Send(Post("Content-Length: 100000\r\n", "x")));
  // A byte every 200 ms keeps the connection busy but far below the rate.
  auto start = std::chrono::steady_clock::now();
  std::atomic<long> status{0};  // written by the reader, polled here
  std::thread reader([&] { status = c.ReadResponse().status; });
  for (int i = 0; i < 20 && status == 0; ++i) {
    std::this_thread::sleep_for(200ms);
    if (!c.Send("x")) break;
  }
  reader.join();
  EXPECT_EQ(status.load(), 408);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);

  // A body arriving at a fair pace after its grace time is fine.
  RawConn fair(s.port, 8000);
  ASSERT_TRUE(fair.Send(Post("Content-Length: 6000\r\n", "")));
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(fair.Send(std::string(1000, 'f')));
  }
  EXPECT_EQ(fair.ReadResponse().status, 200);
}
