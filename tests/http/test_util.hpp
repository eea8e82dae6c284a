#pragma once
// A real server on 127.0.0.1:0 in this process, a libcurl client and a raw-socket client.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/http/http.hpp"
#include "support/temp_dir.hpp"

namespace httptest {

struct TestServer {
  // `setup` registers routes on the engine before the server starts.
  explicit TestServer(const std::function<void(base::http::Engine&)>& setup, base::http::ServerOptions opts = {},
                      const std::string& address = "127.0.0.1:0");
  ~TestServer();
  void Stop(int drainSeconds = 1);  // stops and waits for Serve to return
  std::string Url(const std::string& path) const;

  base::http::Engine engine;
  base::http::ServerOptions options;
  std::unique_ptr<base::http::Server> server;
  std::uint16_t port = 0;
  std::thread thread;
  bool tls = false;
  bool stopped = false;
};

struct Response {
  long status = 0;  // 0: no answer (the transfer failed)
  std::string error;  // curl's text when the transfer failed
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool Has(const std::string& name) const { return headers.count(name) > 0; }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::string caFile;  // for https: the server's self-signed certificate
  // Set: sent as Accept-Encoding, and an encoded body is decoded by curl as a client would.
  std::string acceptEncoding;
  // multipart parts: (name, filename or "" for a plain field, content)
  struct Part {
    std::string name, filename, content, type;
  };
  std::vector<Part> parts;
  long timeoutMs = 10000;
};

Response Fetch(const Request& r);
inline Response Call(const std::string& method, const std::string& url, std::vector<std::string> headers = {},
                     std::string body = {}) {
  Request r;
  r.method = method;
  r.url = url;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return Fetch(r);
}
inline Response Get(const std::string& url) { return Call("GET", url); }

// A blocking TCP client for what curl will not send (bad requests, pipelining, raw WebSocket).
class RawConn {
 public:
  explicit RawConn(std::uint16_t port, int timeoutMs = 5000);
  // Over TLS, trusting the certificate in caFile; throws when the handshake fails.
  RawConn(std::uint16_t port, int timeoutMs, const std::string& caFile);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Send(std::string_view data);  // false when the peer is gone
  // Reads one HTTP response (status line, headers, Content-Length body); status 0 on EOF/timeout.
  Response ReadResponse(bool headOnly = false);
  // Reads exactly n bytes (fewer on EOF/timeout).
  std::string ReadExactly(std::size_t n);
  // True when the peer closed the connection (EOF or reset) within the timeout.
  bool WaitClosed(int timeoutMs = 3000);
  int fd() const { return fd_; }
  // Bytes received but not yet consumed by the Read functions.
  std::string& Pending() { return buf_; }

 private:
  bool fill();
  int fd_ = -1;
  void* ssl_ = nullptr;  // SSL*
  void* sslCtx_ = nullptr;  // SSL_CTX*
  std::string buf_;
};

// A self-signed certificate for 127.0.0.1, created once per test binary.
struct TlsFiles {
  std::string cert, key;
};
const TlsFiles& SelfSignedCert();

using TempDir = quillon_test::TempDir;

// The unmatched-route answer the console installs; used to see which requests reach it.
inline void JsonNoRoute(base::http::Engine& e) {
  e.NoRoute([](base::http::Context& c) {
    boost::json::object o;
    o["code"] = 404;
    o["msg"] = "not found '" + std::string(c.Req().Method()) + ":" + std::string(c.Req().Path()) + "'";
    c.JSON(404, o);
  });
}

// Number of entries in TMPDIR whose names start with the upload prefix.
int CountUploadTempFiles(const std::string& dir);

}  // namespace httptest
