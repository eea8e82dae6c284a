#include "base/httpclient/httpclient.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "support/free_port.hpp"
#include "support/eventually.hpp"

using namespace base::httpclient;
using namespace std::chrono_literals;

namespace {

// A tiny HTTP/1.1 server on 127.0.0.1: reads one request head per connection and answers with
// whatever `respond` returns (raw bytes); an empty answer means never answer (hold the
// connection until the server stops). Records the request heads it saw.
class RawServer {
 public:
  // The address is zeroed, so bind gets port 0 and the kernel picks a free one, which getsockname
  // reads back for Url. The thread starts last because Loop uses fd_. Listening has begun by then,
  // so a client may connect as soon as the constructor returns; the connection waits in the
  // backlog until it is accepted.
  explicit RawServer(std::function<std::string(const std::string& head)> respond) : respond_(std::move(respond)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { Loop(); });
  }
  // The socket is closed only after the join, so Loop never polls a descriptor that is gone.
  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Returns a copy made under the lock, since the server thread may still be appending.
  std::vector<std::string> Heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }

 private:
  // Serves one connection at a time, so a client that is slow to send its head delays those behind
  // it.
  void Loop() {
    // Unanswered connections stay open here, so the client sees silence rather than an early
    // close.
    std::vector<int> held;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit is what lets an idle loop notice stop_; a blocking accept would hang the
      // destructor.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      // A head can arrive in pieces. Searching the whole text gathered so far also finds an end
      // mark split between two reads. Two seconds of silence, a close or an error ends the wait,
      // and the partial head is still recorded and answered.
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        // Recorded before the answer goes out, so a client that has its answer will find its head
        // in Heads().
        std::lock_guard lk(mu_);
        heads_.push_back(head);
      }
      const std::string answer = respond_(head);
      if (answer.empty()) {
        held.push_back(c);
        continue;
      }
      std::size_t off = 0;
      while (off < answer.size()) {
        // send may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a client that
        // has already gone into an error return instead of a SIGPIPE that would end the test
        // process.
        ssize_t n = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
    for (int c : held) ::close(c);
  }

  std::function<std::string(const std::string&)> respond_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

// Each line in `extra` must end with CRLF itself, because the blank line that closes the head
// follows directly. The length counts bytes, not characters, so UTF-8 bodies are measured
// correctly.
std::string Answer(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

// A port with nothing listening on it.
int ClosedPort() { return quillon_test::FreePort(); }

// Searches a lowered copy but cuts the value from the original; the offsets agree because lowering
// keeps one byte per byte. `lowerName` must already be lower case. Yields "" for an absent header
// and, for example, "<2 times>" for a repeated one, so an equality check fails on duplicates.
std::string HeaderLine(const std::string& head, const std::string& lowerName) {
  std::string lower;
  for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string found;
  int count = 0;
  // The leading CRLF ties the name to the start of a line, so "agent" would not match inside
  // "user-agent".
  for (std::size_t pos = 0; (pos = lower.find("\r\n" + lowerName + ":", pos)) != std::string::npos; ++pos) {
    ++count;
    // Skips the CRLF, the name and the colon: for "accept" that is 2 + 6 + 1 = 9 bytes past pos.
    const auto start = pos + 2 + lowerName.size() + 1;
    found = head.substr(start, head.find("\r\n", start) - start);
  }
  if (count > 1) return "<" + std::to_string(count) + " times>";
  const auto b = found.find_first_not_of(' ');
  return b == std::string::npos ? found : found.substr(b);
}

}  // namespace

TEST(HttpClientTest, GetOfAJsonObject) {
  RawServer srv([](const std::string&) { return Answer(200, R"({"region":"内网","n":1})", "X-Multi: a\r\nx-multi: b\r\n"); });
  auto r = NewRequest(srv.Url("/ip?x=1")).Get();
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_TRUE(r.IsSuccess());
  EXPECT_EQ(r.Body, R"({"region":"内网","n":1})");
  EXPECT_EQ(r.Header["Content-Type"], std::vector<std::string>{"application/json"});
  // Two spellings of one name gather under the canonical key, in order of arrival.
  EXPECT_EQ(r.Header["X-Multi"], (std::vector<std::string>{"a", "b"}));
  auto m = r.BodyToMap();
  ASSERT_TRUE(m.Map.has_value());
  EXPECT_FALSE(m.Error.has_value());
  EXPECT_EQ(m.Map->at("region").as_string(), "内网");
  const auto heads = srv.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with("GET /ip?x=1 HTTP/1.1\r\n")) << heads[0];
  EXPECT_EQ(HeaderLine(heads[0], "user-agent"), kUserAgent);
}

TEST(HttpClientTest, CallerHeadersReplaceTheirNamesUserAgentToo) {
  RawServer srv([](const std::string&) { return Answer(200, "{}"); });
  auto req = NewRequest(srv.Url());
  req.SetHeader("user-agent", "probe/2").SetHeader("X-Trace", "abc").SetHeader("Accept", "text/plain");
  EXPECT_EQ(req.Get().StatusCode, 200);
  const auto head = srv.Heads().at(0);
  // Had the default been sent beside the caller's value, this would read "<2 times>".
  EXPECT_EQ(HeaderLine(head, "user-agent"), "probe/2");
  EXPECT_EQ(HeaderLine(head, "x-trace"), "abc");
  EXPECT_EQ(HeaderLine(head, "accept"), "text/plain");
}

TEST(HttpClientTest, IsSuccessOnlyFor200) {
  EXPECT_FALSE(ResponseWrapper{}.IsSuccess());
  // The 302 carries no Location, so there is nothing to follow and it comes back as it is.
  for (int status : {201, 204, 302, 404, 500}) {
    RawServer srv([status](const std::string&) {
      // Written by hand because Answer would add a Content-Length and a body, which a 204 does not
      // have.
      return status == 204 ? std::string("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n") : Answer(status, "{}");
    });
    auto r = NewRequest(srv.Url()).Get();
    EXPECT_EQ(r.StatusCode, status);
    EXPECT_FALSE(r.IsSuccess()) << status;
  }
}

TEST(HttpClientTest, BodyToMapOrderOfChecks) {
  struct Case {
    int status;
    std::string body;
    bool wantMap;
    std::string wantError;  // "" none; "*" a decoding error; otherwise the exact text
  };
  // A JSON null is neither a map nor a decoding error: with 200 both results stay empty, with 500
  // the raw body becomes the error. An object under 404 gives both a map and an error.
  for (const Case& c : std::vector<Case>{
           {404, R"({"msg":"nope"})", true, R"({"msg":"nope"})"},
           {200, "[1,2]", false, "*"},
           {200, "null", false, ""},
           {500, "null", false, "null"},
           {200, "not json", false, "*"},
           {200, "", false, "*"},
           {404, "gone", false, "*"},  // decoding comes first
       }) {
    ResponseWrapper r;
    r.StatusCode = c.status;
    r.Body = c.body;
    auto m = r.BodyToMap();
    EXPECT_EQ(m.Map.has_value(), c.wantMap) << c.body;
    if (c.wantError.empty()) {
      EXPECT_FALSE(m.Error.has_value()) << c.body;
    } else {
      ASSERT_TRUE(m.Error.has_value()) << c.body;
      if (c.wantError != "*") EXPECT_EQ(*m.Error, c.wantError);
      else EXPECT_NE(*m.Error, c.body);
    }
  }
}

TEST(HttpClientTest, RealAnswersThroughBodyToMap) {
  RawServer srv([](const std::string& head) {
    if (head.starts_with("GET /list")) return Answer(200, "[1,2]");
    if (head.starts_with("GET /null")) return Answer(200, "null");
    return Answer(404, R"({"error":"no such ip"})");
  });
  auto missing = NewRequest(srv.Url("/x")).Get().BodyToMap();
  ASSERT_TRUE(missing.Map.has_value());
  EXPECT_EQ(missing.Map->at("error").as_string(), "no such ip");
  EXPECT_EQ(missing.Error, R"({"error":"no such ip"})");
  auto list = NewRequest(srv.Url("/list")).Get().BodyToMap();
  EXPECT_FALSE(list.Map.has_value());
  EXPECT_TRUE(list.Error.has_value());
  auto null = NewRequest(srv.Url("/null")).Get().BodyToMap();
  EXPECT_FALSE(null.Map.has_value());
  EXPECT_FALSE(null.Error.has_value());
}

TEST(HttpClientTest, ConnectionRefused) {
  auto r = NewRequest("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/").Get();
  EXPECT_EQ(r.StatusCode, 0);
  EXPECT_TRUE(r.Body.starts_with("执行HTTP请求错误-")) << r.Body;
  EXPECT_GT(r.Body.size(), std::string("执行HTTP请求错误-").size()) << "carries the failure text";
  EXPECT_TRUE(r.Header.empty());
  auto m = r.BodyToMap();
  EXPECT_FALSE(m.Map.has_value());
  ASSERT_TRUE(m.Error.has_value());
  EXPECT_NE(*m.Error, r.Body) << "a failed exchange answers the decoding error, not its text";
}

TEST(HttpClientTest, TimeoutEndsARequestToAServerThatNeverAnswers) {
  RawServer srv([](const std::string&) { return std::string(); });
  const auto start = std::chrono::steady_clock::now();
  auto r = NewRequest(srv.Url()).SetTimeout(1).Get();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.StatusCode, 0);
  EXPECT_TRUE(r.Body.starts_with("执行HTTP请求错误-")) << r.Body;
  // The bounds show that SetTimeout counts in seconds, with some slack below the limit for timer
  // rounding.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
}

TEST(HttpClientTest, TimeoutIsPerRequest) {
  RawServer slow([](const std::string&) { return std::string(); });
  RawServer fast([](const std::string&) { return Answer(200, "{}"); });
  std::thread t([&] { NewRequest(slow.Url()).SetTimeout(1).Get(); });
  EXPECT_TRUE(quillon_test::Eventually([&] { return !slow.Heads().empty(); }));  // the slow one waits
  const auto start = std::chrono::steady_clock::now();
  auto r = NewRequest(fast.Url()).Get();  // no limit of its own, not slowed by the other
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  t.join();
}

TEST(HttpClientTest, BodyCutShortIsAReadFailure) {
  RawServer srv([](const std::string&) {
    // Promises 100 bytes but sends 11 and closes. The status line did arrive, yet the 200 and the
    // headers are dropped along with the partial body.
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"partial\":");
  });
  auto r = NewRequest(srv.Url()).Get();
  EXPECT_EQ(r.StatusCode, 0);
  EXPECT_TRUE(r.Body.starts_with("读取HTTP请求返回值失败-")) << r.Body;
  EXPECT_TRUE(r.Header.empty());
}

TEST(HttpClientTest, RequestsThatCannotBeBuilt) {
  // A bad header is reported by Get, not by SetHeader. The prefix differs from that of a failed
  // connection, so a refused port could not pass for a rejected request.
  for (auto& req : std::vector<RequestWrapper>{
           NewRequest("http://exa mple.com/"),
           NewRequest(""),
           NewRequest("http://127.0.0.1/").SetHeader("X-Bad", "a\r\nInjected: 1"),
           NewRequest("http://127.0.0.1/").SetHeader("Bad Name", "v"),
       }) {
    auto r = req.Get();
    EXPECT_EQ(r.StatusCode, 0);
    EXPECT_TRUE(r.Body.starts_with("创建HTTP请求错误-")) << req.Url() << ": " << r.Body;
    EXPECT_TRUE(r.Header.empty());
  }
}

TEST(HttpClientTest, OnlyHttpSchemes) {
  auto r = NewRequest("file:///etc/passwd").Get();
  EXPECT_EQ(r.StatusCode, 0);
  // The URL itself can be built; the scheme is refused only when the request is executed.
  EXPECT_TRUE(r.Body.starts_with("执行HTTP请求错误-")) << r.Body;
}

TEST(HttpClientTest, FollowsRedirectsAndKeepsTheFinalHeaders) {
  RawServer srv([](const std::string& head) {
    if (head.starts_with("GET /old")) return Answer(302, "", "Location: /new\r\nX-Hop: 1\r\n");
    return Answer(200, R"({"ok":true})");
  });
  auto r = NewRequest(srv.Url("/old")).Get();
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.Body, R"({"ok":true})");
  EXPECT_EQ(r.Header.count("X-Hop"), 0u);
  // Two heads, because the server closes after each answer and the second hop needs its own
  // connection.
  EXPECT_EQ(srv.Heads().size(), 2u);
}

TEST(HttpClientTest, CanonicalHeaderKey) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-FORWARDED-FOR"), "X-Forwarded-For");
  // Only the first letter of each dash-separated part is upper case, so the customary "ETag"
  // spelling is not kept.
  EXPECT_EQ(CanonicalHeaderKey("etag"), "Etag");
}

// Six threads send five requests each, 30 in all. The server takes them one by one, and at most
// six wait at once, well within its backlog of 16.
TEST(HttpClientTest, ConcurrentRequestsShareTheClient) {
  RawServer srv([](const std::string&) { return Answer(200, R"({"a":1})"); });
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&] {
      for (int j = 0; j < 5; ++j)
        if (NewRequest(srv.Url()).SetTimeout(5).Get().IsSuccess()) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 30);
}

TEST(HttpClientTest, UnresolvableName) {
  // The .invalid domain is reserved and never resolves; the timeout bounds a slow resolver.
  auto r = NewRequest("http://no-such-host.invalid/").SetTimeout(5).Get();
  EXPECT_EQ(r.StatusCode, 0);
  EXPECT_TRUE(r.Body.starts_with("执行HTTP请求错误-")) << r.Body;
  EXPECT_TRUE(r.BodyToMap().Error.has_value());
}
