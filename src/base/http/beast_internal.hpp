#pragma once
// Shared by the Beast translation units of the HTTP layer (server.cpp, websocket.cpp) only.
#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/http/internal.hpp"

namespace base::http::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

using PlainStream = tcp::socket;
using TlsStream = net::ssl::stream<tcp::socket>;

// A request body that grows as bytes arrive. Beast's string_body reserves the declared
// Content-Length before a byte of it is read, so a client that announces 64 MiB and sends one
// byte would hold 64 MiB; here memory follows what was received. Past its spillAbove the body
// moves to a temporary file (see RequestBody); a failed write there ends the read with its errno.
struct SpillableBody {
  using value_type = RequestBody;
  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        if (int err = body_.Append(static_cast<const char*>(b.data()), b.size())) {
          ec = beast::error_code(err, boost::system::generic_category());
          return n;
        }
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using BeastRequest = beast::http::request<SpillableBody>;

class ServerCore;

// A connection known to the server so Stop can reach it.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  explicit SessionBase(ServerCore& core);
  virtual ~SessionBase();
  SessionBase(const SessionBase&) = delete;
  SessionBase& operator=(const SessionBase&) = delete;
  // Called once the server stops: finish what is in flight, then close. Any thread.
  virtual void Shutdown() = 0;
  // Called when draining took too long. Any thread.
  virtual void ForceClose() = 0;

 protected:
  ServerCore& core_;

 private:
  friend class ServerCore;
  SessionBase* prev_ = nullptr;
  SessionBase* next_ = nullptr;
};

// State shared by the listener, the connections and the workers of one Server. Member order
// matters: connections die with the io_context and unregister themselves, so the registry is
// declared (and outlives) it; the TLS context must outlive the TLS streams too.
class ServerCore {
 private:
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable idle_;
  SessionBase* head_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::uint64_t> bodyBytes_{0};

 public:
  ServerCore(Engine& e, ServerOptions o);
  Engine& engine;
  const ServerOptions opts;
  std::unique_ptr<net::ssl::context> tls;  // set when serving HTTPS
  // One io_context per I/O thread: a connection stays on one thread, so it needs no strand and
  // the threads do not contend for one scheduler lock.
  std::vector<std::unique_ptr<net::io_context>> iocs;
  WorkerPool pool;

  net::io_context& NextIoContext() {
    return *iocs[next_.fetch_add(1, std::memory_order_relaxed) % iocs.size()];
  }

  // Request bodies held in memory by all connections stay within opts.maxBodyMemory.
  bool ChargeBody(std::uint64_t n) {
    std::uint64_t was = bodyBytes_.fetch_add(n, std::memory_order_relaxed);
    if (was + n <= opts.maxBodyMemory) return true;
    bodyBytes_.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  void ReleaseBody(std::uint64_t n) { bodyBytes_.fetch_sub(n, std::memory_order_relaxed); }
  std::uint64_t BodyBytes() const { return bodyBytes_.load(std::memory_order_relaxed); }

  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }
  void BeginStop() { stopping_.store(true, std::memory_order_release); }
  // Waits until no connection is left or the deadline passed; true when none is left.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);
  // Runs f on a strong reference to every live connection.
  void ForEachSession(const std::function<void(const std::shared_ptr<SessionBase>&)>& f);

 private:
  friend class SessionBase;
  void add(SessionBase* s);
  void remove(SessionBase* s);
};

// The share of the body budget one request holds; given back when the request is gone.
class BodyCharge {
 public:
  explicit BodyCharge(ServerCore& core) : core_(&core) {}
  BodyCharge(BodyCharge&& o) noexcept : core_(o.core_), bytes_(std::exchange(o.bytes_, 0)) {}
  BodyCharge& operator=(BodyCharge&&) = delete;
  ~BodyCharge() { Reset(); }
  // Brings the charge up to `total` bytes; false (nothing charged) when the budget is spent.
  bool GrowTo(std::uint64_t total) {
    if (total <= bytes_) return true;
    if (!core_->ChargeBody(total - bytes_)) return false;
    bytes_ = total;
    return true;
  }
  void Reset() {
    if (bytes_) core_->ReleaseBody(std::exchange(bytes_, 0));
  }

 private:
  ServerCore* core_;
  std::uint64_t bytes_ = 0;
};

// Takes over a connection whose request asked for a WebSocket (the handshake is answered here).
template <class Stream>
void StartWebSocket(ServerCore& core, Stream stream, BeastRequest req, WebSocketHandlers handlers);

extern template void StartWebSocket<PlainStream>(ServerCore&, PlainStream, BeastRequest, WebSocketHandlers);
extern template void StartWebSocket<TlsStream>(ServerCore&, TlsStream, BeastRequest, WebSocketHandlers);

}  // namespace base::http::detail
