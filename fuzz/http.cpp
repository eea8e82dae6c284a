// The HTTP layer as a client meets it: raw bytes go to a real server (our session, its parser
// and limits, the router, multipart and static files) over loopback in this process. Every input
// must end with the connection closed and the answers well formed; a hang or a crash is a finding.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/http/http.hpp"
#include "fuzz_util.hpp"

namespace http = base::http;

namespace {

struct Fixture {
  http::Engine engine;
  std::unique_ptr<http::Server> server;
  std::thread serving;
  std::uint16_t port = 0;
  std::string staticDir;

  Fixture() {
    char tmpl[] = "/tmp/quillon-fuzz-http-XXXXXX";
    staticDir = ::mkdtemp(tmpl);
    std::ofstream(staticDir + "/index.html") << "<p>index</p>";
    std::filesystem::create_directories(staticDir + "/sub");
    std::ofstream(staticDir + "/sub/a.txt") << "a";
    engine.SetMaxMultipartMemory(256);
    engine.GET("/api/items/:id", [](http::Context& c) {
      c.String(200, "id=" + c.Req().Param("id") + " q=" + c.Req().Query("q").value_or("-"));
    });
    engine.POST("/api/json", [](http::Context& c) { c.String(200, std::to_string(c.Req().Body().size())); });
    engine.POST("/api/form", [](http::Context& c) {
      try {
        const auto& f = c.Req().Form();
        c.String(200, std::to_string(f.values.size()) + "/" + std::to_string(f.files.size()));
      } catch (const std::runtime_error& e) {
        c.String(400, e.what());
      }
    });
    engine.GET("/api/files/*rest", [](http::Context& c) { c.String(200, c.Req().Param("rest")); });
    engine.Static("/static", staticDir);
    http::ServerOptions o;
    o.ioThreads = 1;
    o.workerThreads = 2;
    o.maxBodySize = 64 * 1024;
    o.maxJsonBodySize = 4 * 1024;
    o.maxBodyMemory = 256 * 1024;
    o.maxHeaderSize = 4 * 1024;
    o.idleTimeoutSeconds = 5;
    server = std::make_unique<http::Server>(engine, o);
    server->Listen("127.0.0.1:0");
    port = server->Port();
    serving = std::thread([this] { server->Serve(); });
  }
  ~Fixture() {
    server->Stop(1);
    serving.join();
    std::filesystem::remove_all(staticDir);
  }
};

Fixture& TheFixture() {
  static Fixture f;
  return f;
}

// Descriptors open in this process (the server's included): a connection the server never
// closes shows here.
int OpenFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fuzz::Fail("cannot make a socket", std::strerror(errno));
  // Closed with a reset: hundreds of connections a second would otherwise use up the loopback
  // ports in TIME_WAIT. The answer has been read to its end by then.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // libFuzzer's timer signal may interrupt it; the connection then completes on its own.
    if (errno != EINTR) fuzz::Fail("cannot connect", std::strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, 5000) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (!(p.revents & POLLOUT) || err != 0) fuzz::Fail("cannot connect", std::strerror(err));
  }
  return fd;
}

std::uint64_t runs = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  Fixture& f = TheFixture();
  int fd = Connect(f.port);
  // Send everything (the server may close early, for example after a 413), then end our side.
  std::size_t off = 0;
  std::string answer;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool writing = true;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) fuzz::Fail("the server neither answered nor closed");
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 1000) < 0) continue;
    if (writing && (p.revents & POLLOUT)) {
      ssize_t n = off < size ? ::send(fd, data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT) : 0;
      if (n > 0) off += static_cast<std::size_t>(n);
      if (n < 0 || off >= size) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        answer.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  ::close(fd);
  // The server closes its side of every finished connection (it may take a moment to notice).
  if (++runs % 4096 == 0) {
    int n = OpenFds();
    for (int i = 0; i < 50 && n > 64; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      n = OpenFds();
    }
    fuzz::Check(n <= 64, "descriptors pile up in the server", std::to_string(n));
  }
  if (!answer.empty()) fuzz::Check(answer.rfind("HTTP/1.", 0) == 0, "an answer that is not HTTP/1.x", answer.substr(0, 64));
  return 0;
}
