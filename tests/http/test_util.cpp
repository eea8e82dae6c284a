/*
 * Runs an HTTP server on a thread of the test process and gives tests two ways to reach it:
 * libcurl for ordinary requests, and a plain TCP or TLS socket for bytes the test chooses itself.
 * The server listens and its port is stored before the serving thread starts, so a URL can be
 * built once the constructor returns. Socket reads share one buffer: refills append to its end,
 * readers take from its front, and surplus bytes wait for the next read. The certificate helper
 * makes one self-signed pair per process.
 */
#include "test_util.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "support/free_port.hpp"

namespace httptest {

namespace fs = std::filesystem;

TestServer::TestServer(const std::function<void(base::http::Engine&)>& setup, base::http::ServerOptions opts,
                       const std::string& address)
    : options(std::move(opts)) {
  if (options.ioThreads == 0) options.ioThreads = 2;
  // Exactly 64 worker threads is replaced by 4, even when a caller asks for 64; other counts pass
  // through unchanged.
  if (options.workerThreads == 64) options.workerThreads = 4;
  tls = options.tls;
  setup(engine);
  server = std::make_unique<base::http::Server>(engine, options);
  server->Listen(address);
  // Must follow Listen: the default address ends in port 0, so the real number exists only after
  // binding.
  port = server->Port();
  thread = std::thread([this] { server->Serve(); });
}

TestServer::~TestServer() { Stop(0); }

// Only the first call does the work, so the destructor's Stop(0) returns at once after an explicit
// stop. The flag is a plain bool, so a test that stops from another thread has to join that thread
// before the server is destroyed.
void TestServer::Stop(int drainSeconds) {
  if (stopped) return;
  stopped = true;
  server->Stop(drainSeconds);
  thread.join();
}

std::string TestServer::Url(const std::string& path) const {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
}

// ---- curl ---------------------------------------------------------------------------------------

namespace {

std::once_flag curlInit;

size_t OnBody(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  // Returning any other count would make curl abort the transfer with a write error.
  return size * n;
}

size_t OnHeader(char* p, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  std::string line(p, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    r->headers.clear();  // a 100 Continue precedes the real answer
    return size * n;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and leaves here.
  if (colon == std::string::npos) return size * n;
  std::string name = line.substr(0, colon);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
  // A repeated header name keeps the last value.
  r->headers[name] = value;
  return size * n;
}

}  // namespace

Response Fetch(const Request& req) {
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_ALL); });
  Response out;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for timeouts, which matters because the server's threads live in
  // the same process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, req.timeoutMs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &out);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // keep "..": the server must defend itself
  if (!req.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, req.caFile.c_str());
  }
  if (!req.acceptEncoding.empty()) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, req.acceptEncoding.c_str());
  if (req.method == "HEAD") {
    // Tells curl to expect no body; merely renaming the method to HEAD would leave it waiting for
    // Content-Length bytes that never come.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_slist* headers = nullptr;
  for (const auto& line : req.headers) headers = curl_slist_append(headers, line.c_str());
  // curl keeps the pointer instead of copying the list, so the list is freed only after the
  // transfer. The same goes for the mime parts and the body bytes below.
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_mime* mime = nullptr;
  if (!req.parts.empty()) {
    mime = curl_mime_init(h);
    for (const auto& p : req.parts) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, p.name.c_str());
      curl_mime_data(part, p.content.data(), p.content.size());
      if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      if (!p.type.empty()) curl_mime_type(part, p.type.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    // The explicit size lets a body contain NUL bytes; without it curl would measure the data with
    // strlen.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  } else {
    // Headers and body bytes that arrived before the failure stay in the result, so status 0 is
    // what marks it as failed.
    out.status = 0;
    out.error = curl_easy_strerror(rc);
  }
  if (mime) curl_mime_free(mime);
  if (headers) curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return out;
}

// ---- raw sockets --------------------------------------------------------------------------------

RawConn::RawConn(std::uint16_t port, int timeoutMs) {
  fd_ = quillon_test::ConnectLoopback(port, timeoutMs);
  if (fd_ < 0) throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  // Splits milliseconds into seconds and microseconds: 2500 gives 2 and 500000. A send blocked on
  // a full socket then fails instead of hanging the test.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Turns off Nagle's algorithm, so small writes leave at once instead of waiting for earlier data
  // to be acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Delegates the TCP connect first. Once that constructor has finished, a throw in this body still
// runs the destructor, which is why the context and session are stored in the members as soon as
// they exist.
RawConn::RawConn(std::uint16_t port, int timeoutMs, const std::string& caFile) : RawConn(port, timeoutMs) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  sslCtx_ = ctx;
  if (SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) throw std::runtime_error("load CA failed");
  // Has to come before SSL_new, because a session copies its verify settings from the context when
  // it is created.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  ssl_ = ssl;
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  SSL_set_fd(ssl, fd_);
  if (SSL_connect(ssl) != 1) throw std::runtime_error("TLS handshake failed");
}

RawConn::~RawConn() {
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  if (sslCtx_) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
  if (fd_ >= 0) ::close(fd_);
}

// Loops because one write may take just part of the data; the view shrinks by what was accepted.
// MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that would
// kill the test binary.
bool RawConn::Send(std::string_view data) {
  while (!data.empty()) {
    if (ssl_) {
      int n = SSL_write(static_cast<SSL*>(ssl_), data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Blocks for one read of at most 16 KiB and appends it. False covers end of stream, timeout and
// error alike, so callers cannot tell these apart.
bool RawConn::fill() {
  char tmp[16384];
  if (ssl_) {
    int n = SSL_read(static_cast<SSL*>(ssl_), tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  ssize_t n;
  do {
    n = ::recv(fd_, tmp, sizeof tmp, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

// Uses buffered bytes before touching the socket. With 10 bytes buffered and n = 4 it returns 4
// and leaves 6 for the next reader.
std::string RawConn::ReadExactly(std::size_t n) {
  while (buf_.size() < n)
    if (!fill()) break;
  std::string out = buf_.substr(0, std::min(n, buf_.size()));
  buf_.erase(0, out.size());
  return out;
}

Response RawConn::ReadResponse(bool headOnly) {
  Response r;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return r;
  // Keeps the CRLF of the last header line, so the search for a line end in the loop below
  // succeeds for that line too.
  std::string head = buf_.substr(0, end + 2);
  buf_.erase(0, end + 4);
  std::size_t eol = head.find("\r\n");
  std::string statusLine = head.substr(0, eol);
  auto sp = statusLine.find(' ');
  // For "HTTP/1.1 400 Bad Request" the space is at index 8, so the three characters from index 9
  // give 400.
  r.status = std::stol(statusLine.substr(sp + 1, 3));
  std::size_t pos = eol + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers[name] = value;
  }
  // Without Content-Length the body stays empty and whatever followed the head remains in the
  // buffer. headOnly suits answers such as 101, after which the bytes belong to another protocol.
  if (!headOnly && r.Has("content-length")) r.body = ReadExactly(std::stoul(r.Header("content-length")));
  return r;
}

bool RawConn::WaitClosed(int timeoutMs) {
  if (ssl_) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      char tmp[4096];
      int n = SSL_read(static_cast<SSL*>(ssl_), tmp, sizeof tmp);
      if (n > 0) {
        buf_.append(tmp, static_cast<std::size_t>(n));
        continue;
      }
      int err = SSL_get_error(static_cast<SSL*>(ssl_), n);
      // A read that merely timed out is tried again; any other failure counts as closed. The
      // deadline is checked between reads, so a blocking read can run past it.
      if (err == SSL_ERROR_WANT_READ && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return true;
    }
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    // At least 1 ms: a negative timeout would make poll wait forever, and 0 would make it spin.
    if (::poll(&p, 1, std::max(1, left)) <= 0) continue;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    if (n > 0) buf_.append(tmp, static_cast<std::size_t>(n));
  }
  return false;
}

const TlsFiles& SelfSignedCert() {
  static TempDir dir;
  // Initialised once, even with concurrent callers, and after the directory it writes into. If the
  // command fails the exception leaves it uninitialised, so the next call tries again.
  static TlsFiles files = [] {
    TlsFiles f{dir.path() + "/cert.pem", dir.path() + "/key.pem"};
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                      f.key + " -out " + f.cert + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    return f;
  }();
  return files;
}

int CountUploadTempFiles(const std::string& dir) {
  int n = 0;
  // Looks at the top level of the directory only; rfind at position 0 is a prefix test.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("quillon-upload-", 0) == 0) ++n;
  return n;
}

}  // namespace httptest
