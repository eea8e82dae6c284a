// WebSocket connections taken over from an HTTP session after a successful upgrade handler.
// Incoming messages go to the handlers on the worker pool in order; outgoing ones wait in a
// bounded queue so a peer that stops reading cannot make us buffer without limit.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include "base/http/beast_internal.hpp"
#include "base/logger/logger.hpp"

namespace base::http::detail {

namespace websocket = beast::websocket;

namespace {

constexpr std::size_t kMaxQueuedMessages = 1024;
constexpr std::size_t kMaxQueuedBytes = 10 * 1024 * 1024;
// Reading pauses while this many received messages, or this many bytes of them, wait for their
// handler.
constexpr std::size_t kMaxPendingIn = 64;
constexpr std::size_t kMaxPendingInBytes = 1 << 20;
// Typed input and control messages are small; a bigger message closes the connection (1009).
constexpr std::size_t kMaxMessageBytes = 256 * 1024;
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr std::size_t kWriteFrameBytes = 10 * 1024 * 1024;

class WsConnection {
 public:
  virtual ~WsConnection() = default;
  virtual bool Send(std::string text) = 0;
  virtual void RequestClose(std::uint16_t code) = 0;
  virtual bool Open() const = 0;
  virtual std::size_t Queued() const = 0;
};

class WsHandle final : public WebSocket {
 public:
  bool SendText(std::string text) override {
    auto c = conn.lock();
    return c && c->Send(std::move(text));
  }
  void Close() override {
    if (auto c = conn.lock()) c->RequestClose(static_cast<std::uint16_t>(websocket::close_code::normal));
  }
  bool IsOpen() const override {
    auto c = conn.lock();
    return c && c->Open();
  }
  std::size_t QueuedBytes() const override {
    auto c = conn.lock();
    return c ? c->Queued() : 0;
  }
  int CloseCode() const override { return closeCode.load(); }
  std::string CloseError() const override {
    std::lock_guard lock(mu);
    return closeError;
  }

  std::weak_ptr<WsConnection> conn;
  std::atomic<int> closeCode{0};
  mutable std::mutex mu;
  std::string closeError;
};

template <class Stream>
class WsSession final : public SessionBase, public WsConnection {
 public:
  WsSession(ServerCore& core, Stream&& stream, WebSocketHandlers handlers)
      : SessionBase(core), exec_(beast::get_lowest_layer(stream).get_executor()), ws_(std::move(stream)),
        handlers_(std::move(handlers)) {}

  void Start(BeastRequest req) {
    handle_ = std::make_shared<WsHandle>();
    handle_->conn = std::static_pointer_cast<WsConnection>(shared());
    serial_ = std::make_shared<SerialQueue>(core_.pool);
    req_ = std::move(req);
    net::dispatch(exec_, [self = shared()] { self->accept(); });
  }

  bool Send(std::string text) override {
    std::lock_guard lock(sendMu_);
    if (!open_ || closeQueued_) return false;
    if (queue_.size() >= kMaxQueuedMessages || (!queue_.empty() && queuedBytes_ + text.size() > kMaxQueuedBytes))
      return false;
    queuedBytes_ += text.size();
    queue_.push_back(std::move(text));
    if (!writing_) {
      writing_ = true;
      net::post(exec_, [self = shared()] { self->writeFront(); });
    }
    return true;
  }

  void RequestClose(std::uint16_t code) override {
    bool now;
    {
      std::lock_guard lock(sendMu_);
      if (!open_ || closeQueued_) return;
      closeQueued_ = true;
      closeWith_ = code;
      now = !writing_;
    }
    if (now) net::post(exec_, [self = shared()] { self->doClose(); });
  }

  bool Open() const override {
    std::lock_guard lock(sendMu_);
    return open_;
  }

  std::size_t Queued() const override {
    std::lock_guard lock(sendMu_);
    return queuedBytes_;
  }

  void Shutdown() override { RequestClose(static_cast<std::uint16_t>(websocket::close_code::going_away)); }

  void ForceClose() override {
    net::post(exec_, [self = shared()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).close(ec);
    });
  }

 private:
  std::shared_ptr<WsSession> shared() { return std::static_pointer_cast<WsSession>(shared_from_this()); }

  void accept() {
    // A quiet peer gets a ping after half the idle time; one that sends nothing at all, not even
    // the pong, for the whole idle time is closed.
    auto idle = std::chrono::seconds(std::max(2, core_.opts.idleTimeoutSeconds));
    ws_.set_option(websocket::stream_base::timeout{kHandshakeTimeout, idle, true});
    ws_.read_message_max(kMaxMessageBytes);
    // A message goes out as one frame up to this size (unmasked frames need no buffer of this
    // size on our side); terminal output batches are large, 4 KiB frames would cost a write each.
    ws_.write_buffer_bytes(kWriteFrameBytes);
    // No library name and version in the handshake answer (Beast adds its own when unset).
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(beast::http::field::server, "quillon"); }));
    ws_.async_accept(req_, [self = shared()](beast::error_code ec) { self->onAccept(ec); });
  }

  void onAccept(beast::error_code ec) {
    req_ = {};
    if (ec) {
      ended_ = true;
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).close(ignored);
      return;
    }
    {
      std::lock_guard lock(sendMu_);
      open_ = true;
    }
    if (core_.Stopping()) Shutdown();
    serial_->Post([self = shared()] {
      if (self->handlers_.onOpen) self->call("onOpen", [&] { self->handlers_.onOpen(self->handle_); });
    });
    doRead();
  }

  template <class F>
  void call(const char* what, F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      logger::Log().Error(fmt::format("websocket: {} handler failed: {}", what, e.what()));
    } catch (...) {
      logger::Log().Error(fmt::format("websocket: {} handler failed", what));
    }
  }

  // ---- reading ----

  void doRead() {
    if (ended_) return;
    if (serial_->Pending() >= kMaxPendingIn || pendingInBytes_.load() >= kMaxPendingInBytes) {
      readPaused_.store(true);
      return;
    }
    ws_.async_read(buffer_, [self = shared()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      onEnd(ec);
      return;
    }
    std::string message = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
    const std::size_t size = message.size();
    pendingInBytes_ += size;
    serial_->Post([self = shared(), message = std::move(message), size]() mutable {
      if (self->handlers_.onMessage)
        self->call("onMessage", [&] { self->handlers_.onMessage(self->handle_, std::move(message)); });
      self->pendingInBytes_ -= size;
      if (self->readPaused_.load() && self->serial_->Pending() <= kMaxPendingIn / 2 + 1 &&
          self->pendingInBytes_.load() <= kMaxPendingInBytes / 2) {
        net::post(self->exec_, [self] {
          if (self->readPaused_.exchange(false)) self->doRead();
        });
      }
    });
    doRead();
  }

  // ---- writing ----

  void writeFront() {
    const std::string* front;
    {
      std::lock_guard lock(sendMu_);
      if (queue_.empty() || ended_) {
        writing_ = false;
        return;
      }
      front = &queue_.front();  // stays put: the deque only grows at the back meanwhile
    }
    ws_.text(true);
    ws_.async_write(net::buffer(*front), [self = shared()](beast::error_code ec, std::size_t) {
      self->onWrite(ec);
    });
  }

  void onWrite(beast::error_code ec) {
    bool more = false, close = false;
    {
      std::lock_guard lock(sendMu_);
      if (ec) {
        queue_.clear();
        queuedBytes_ = 0;
        writing_ = false;
        return;  // the read side sees the failure too and ends the connection
      }
      queuedBytes_ -= queue_.front().size();
      queue_.pop_front();
      more = !queue_.empty();
      if (!more) {
        writing_ = false;
        close = closeQueued_;
      }
    }
    if (more) {
      writeFront();
    } else if (close) {
      doClose();
    }
  }

  void doClose() {
    if (closing_ || ended_) return;
    closing_ = true;
    ws_.async_close(websocket::close_reason(closeWith_), [self = shared()](beast::error_code ec) {
      if (ec) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).close(ignored);
      }
    });
  }

  // ---- end ----

  void onEnd(beast::error_code ec) {
    if (ended_) return;
    ended_ = true;
    int code;
    std::string error;
    if (ec == websocket::error::closed || (closing_ && ec == net::error::operation_aborted)) {
      // The peer's close frame, or our own close under way (it cancels the pending read).
      code = ws_.reason().code;
      if (code == 0) code = closing_ ? closeWith_ : static_cast<int>(websocket::close_code::no_status);
    } else {
      code = static_cast<int>(websocket::close_code::abnormal);
      error = ec.message();
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).close(ignored);
    }
    handle_->closeCode.store(code);
    {
      std::lock_guard lock(handle_->mu);
      handle_->closeError = error;
    }
    {
      std::lock_guard lock(sendMu_);
      open_ = false;
    }
    serial_->Post([self = shared()] {
      if (self->handlers_.onClose) self->call("onClose", [&] { self->handlers_.onClose(self->handle_); });
      // Whatever the handlers hold (sessions, sockets of their own) goes now, not with the last
      // reference to this connection.
      self->handlers_ = {};
    });
  }

  net::any_io_executor exec_;
  websocket::stream<Stream> ws_;
  WebSocketHandlers handlers_;  // used on the serial queue only
  BeastRequest req_;
  beast::flat_buffer buffer_;
  std::shared_ptr<WsHandle> handle_;
  std::shared_ptr<SerialQueue> serial_;
  std::atomic<bool> readPaused_{false};
  std::atomic<std::size_t> pendingInBytes_{0};

  mutable std::mutex sendMu_;
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool open_ = false;
  bool closeQueued_ = false;
  std::uint16_t closeWith_ = static_cast<std::uint16_t>(websocket::close_code::normal);

  bool closing_ = false;  // I/O thread only
  bool ended_ = false;    // I/O thread only (writeFront runs there too)
};

}  // namespace

template <class Stream>
void StartWebSocket(ServerCore& core, Stream stream, BeastRequest req, WebSocketHandlers handlers) {
  auto s = std::make_shared<WsSession<Stream>>(core, std::move(stream), std::move(handlers));
  s->Start(std::move(req));
}

template void StartWebSocket<PlainStream>(ServerCore&, PlainStream, BeastRequest, WebSocketHandlers);
template void StartWebSocket<TlsStream>(ServerCore&, TlsStream, BeastRequest, WebSocketHandlers);

}  // namespace base::http::detail
