// The HTTP/1.1 server over Beast, in the manner of Beast's advanced server: one session per
// connection owning its stream and timer, reading ahead into a small bounded queue. A connection
// lives on one I/O thread (its io_context), so its handlers never run concurrently.
// Requests of a connection reach the handlers one at a time and in order; their answers are
// written in the same order. Handlers run on the worker pool, never on an I/O thread.
// An answer held in memory whose connection has nothing else to write goes out from the worker
// itself, and the I/O thread learns of it at its next event rather than by a hand-off of its own:
// on a busy keep-alive connection that saves one wake-up of the I/O thread per request.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include "base/http/beast_internal.hpp"
#include "base/logger/logger.hpp"

namespace base::http {

namespace detail {

namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// ---- Connection registry ---------------------------------------------------------------------

SessionBase::SessionBase(ServerCore& core) : core_(core) { core_.add(this); }

SessionBase::~SessionBase() { core_.remove(this); }

ServerCore::ServerCore(Engine& e, ServerOptions o)
    : engine(e), opts(std::move(o)), pool(opts.workerThreads > 0 ? opts.workerThreads : 64) {
  int n = opts.ioThreads > 0 ? opts.ioThreads : static_cast<int>(std::thread::hardware_concurrency());
  for (int i = 0; i < std::max(1, n); ++i) iocs.push_back(std::make_unique<net::io_context>(1));
}

void ServerCore::add(SessionBase* s) {
  std::lock_guard lock(mu_);
  s->next_ = head_;
  if (head_) head_->prev_ = s;
  head_ = s;
  ++count_;
}

void ServerCore::remove(SessionBase* s) {
  std::lock_guard lock(mu_);
  if (s->prev_) s->prev_->next_ = s->next_;
  if (s->next_) s->next_->prev_ = s->prev_;
  if (head_ == s) head_ = s->next_;
  if (--count_ == 0) idle_.notify_all();
}

bool ServerCore::WaitIdle(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, deadline, [this] { return count_ == 0; });
}

void ServerCore::ForEachSession(const std::function<void(const std::shared_ptr<SessionBase>&)>& f) {
  std::vector<std::shared_ptr<SessionBase>> live;
  {
    std::lock_guard lock(mu_);
    for (SessionBase* s = head_; s; s = s->next_)
      if (auto sp = s->weak_from_this().lock()) live.push_back(std::move(sp));
  }
  for (const auto& s : live) f(s);
}

namespace {

constexpr std::size_t kQueueLimit = 8;                 // requests queued per connection
constexpr std::size_t kReadAheadBodyBytes = 1 << 20;   // no read-ahead past this much queued body
constexpr std::size_t kInitialBuffer = 2048;
// Beast's field store throws for a value past 65,533 bytes; no header, chunk line or trailer
// block may come near it.
constexpr std::uint32_t kMaxHeaderLimit = 60 * 1024;
// What one request may send outside its body beyond the header: chunk extensions in all.
constexpr std::size_t kMaxChunkExtensionBytes = 64 * 1024;
constexpr auto kLinger = std::chrono::seconds(2);

std::string_view ToStd(beast::string_view s) { return {s.data(), s.size()}; }

// The Date header, formatted once per second per thread.
beast::string_view CachedDate() {
  thread_local std::time_t last = 0;
  thread_local std::string date;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    date = HttpDate(now);
    last = now;
  }
  return date;
}

// The body of a streamed answer, taken from its pipe as the producer fills it. When the pipe is
// empty the serializer reports need_buffer and the session waits for the pipe's waker (the header
// goes out with the first chunk).
struct PipeBody {
  using value_type = std::shared_ptr<BodyPipe>;

  class writer {
   public:
    using const_buffers_type = net::const_buffer;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& pipe) : pipe_(pipe) {}
    ~writer() {
      if (pipe_) pipe_->Abandon();
    }
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      switch (pipe_->Pop(current_)) {
        case BodyPipe::Took::Data:
          return {{net::buffer(current_), true}};
        case BodyPipe::Took::Wait:
          ec = http::error::need_buffer;
          return boost::none;
        case BodyPipe::Took::End:
          return boost::none;
        case BodyPipe::Took::Failed:
          break;
      }
      ec = net::error::connection_aborted;
      return boost::none;
    }

   private:
    std::shared_ptr<BodyPipe> pipe_;
    std::string current_;
  };
};

// Bytes of a streamed body waiting between its producer and the socket.
constexpr std::size_t kStreamPipeBytes = 1 << 20;

class WireRequest final : public RequestBase {
 public:
  WireRequest(BeastRequest&& r, const std::string& remote) : req_(std::move(r)), remote_(remote) {
    target_ = ToStd(req_.target());
    path_ = target_.substr(0, target_.find('?'));
    minorVersion = req_.version() % 10;
  }
  std::string_view Method() const override { return ToStd(req_.method_string()); }
  std::string_view Target() const override { return target_; }
  std::string_view Path() const override { return path_; }
  std::string_view Header(std::string_view name) const override {
    auto it = req_.find(beast::string_view(name.data(), name.size()));
    return it == req_.end() ? std::string_view() : ToStd(it->value());
  }
  const std::string& Body() const override { return req_.body().data; }
  SpillFile* BodyFile() const override { return req_.body().file.get(); }
  std::string RemoteAddr() const override { return remote_; }
  BeastRequest& raw() { return req_; }

 private:
  BeastRequest req_;
  std::string remote_;
  std::string_view target_;
  std::string_view path_;
};

template <class Res>
void FillHeader(Res& res, const WireRequest& rq, const ContextBase& c, unsigned status, bool keepAlive) {
  res.version(rq.minorVersion == 0 ? 10 : 11);
  res.result(status);
  for (const auto& [k, v] : c.headers()) res.set(beast::string_view(k.data(), k.size()), v);
  res.set(http::field::date, CachedDate());
  res.keep_alive(keepAlive);
}

// `pipe` gets the body's pipe when the answer streams one from `streamed`.
http::message_generator BuildAnswer(WireRequest& rq, ContextBase& c, bool keepAlive,
                                    const std::optional<StreamedBody>& streamed, std::shared_ptr<BodyPipe>& pipe) {
  unsigned status = static_cast<unsigned>(c.status());
  if (status < 100 || status > 999) status = 500;
  bool head = rq.raw().method() == http::verb::head;
  bool noBody = status < 200 || status == 204 || status == 304;
  if (noBody) {
    http::response<http::empty_body> res;
    FillHeader(res, rq, c, status, keepAlive);
    res.erase(http::field::content_length);
    return res;
  }
  if (streamed) {
    if (head) {
      http::response<http::empty_body> res;
      FillHeader(res, rq, c, status, keepAlive);
      if (streamed->size) res.content_length(*streamed->size);
      return res;
    }
    pipe = std::make_shared<BodyPipe>(kStreamPipeBytes);
    http::response<PipeBody> res;
    FillHeader(res, rq, c, status, keepAlive);
    res.body() = pipe;
    if (streamed->size) {
      res.content_length(*streamed->size);
    } else {
      res.chunked(true);
    }
    return res;
  }
  if (c.HasFile()) {
    std::uint64_t size = 0;
    int fd = c.TakeFile(size);
    if (head) {
      ::close(fd);
      http::response<http::empty_body> res;
      FillHeader(res, rq, c, status, keepAlive);
      res.content_length(size);
      return res;
    }
    http::response<http::file_body> res;
    FillHeader(res, rq, c, status, keepAlive);
    beast::file f;
    f.native_handle(fd);
    beast::error_code ec;
    res.body().reset(std::move(f), ec);
    if (ec) throw beast::system_error(ec);
    res.content_length(size);
    return res;
  }
  if (head) {
    http::response<http::empty_body> res;
    FillHeader(res, rq, c, status, keepAlive);
    res.content_length(c.body().size());
    return res;
  }
  http::response<http::string_body> res;
  FillHeader(res, rq, c, status, keepAlive);
  res.body() = std::move(c.body());
  res.content_length(res.body().size());
  return res;
}

// A plain-text answer the server gives on its own (limits, malformed requests).
http::message_generator ErrorAnswer(unsigned status, std::string_view text) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::date, CachedDate());
  res.keep_alive(false);
  res.body() = std::string(text);
  res.prepare_payload();
  return res;
}

template <class Stream>
class HttpSession;

// One request on its way through a handler and back.
template <class Stream>
struct Exchange final : Task {
  Exchange(std::shared_ptr<HttpSession<Stream>> s, BeastRequest&& r, const std::string& remote, BodyCharge&& c)
      : session(std::move(s)), request(std::move(r), remote), ctx(request), charge(std::move(c)) {}
  void Run(std::unique_ptr<Task> self) noexcept override;

  std::shared_ptr<HttpSession<Stream>> session;
  WireRequest request;
  ContextBase ctx;
  std::optional<http::message_generator> answer;
  std::shared_ptr<BodyPipe> pipe;  // set when the answer's body is streamed
  bool keepAlive = false;
  bool failed = false;
  bool mayWrite = false;  // nothing is written before this answer: the worker may send it itself
  bool inMemory = false;  // the answer is all in memory (no file, no streamed body)
  bool written = false;   // the worker sent the whole answer
  bool onIoThread = false;  // an inline route run by the connection's I/O thread
  std::chrono::steady_clock::time_point writtenAt;
  BodyCharge charge;  // the body's share of the memory budget, held until the exchange is gone
};

template <class Stream>
class HttpSession final : public SessionBase {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  // The life of a connection. Every change goes through enter(), which allows only these:
  //   Handshake   -> Open          TLS handshake done (plain connections start Open)
  //   Open        -> LastRequest   no request will be read any more: the last one said so
  //                                (Connection: close, an upgrade), one was refused, a handler
  //                                failed, the peer ended its side, or the server stops
  //   Open, LastRequest -> Lingering   the last answer is out and our side is shut; the peer's
  //                                end is awaited briefly so unread bytes do not reset it
  //   any         -> Closed        the socket is closed (or moved to a WebSocket session)
  enum class Phase { Handshake, Open, LastRequest, Lingering, Closed };

  struct Slot {
    enum class State { Waiting, Running, Ready, Upgrade, Drop };
    State state;
    std::unique_ptr<Exchange<Stream>> ex;
    std::optional<http::message_generator> msg;
    bool close = false;
    std::shared_ptr<BodyPipe> pipe = nullptr;  // the streamed body of msg
    bool written = false;                      // msg went out from the worker already
    Clock::time_point writtenAt{};
  };

 public:
  HttpSession(ServerCore& core, tcp::socket&& sock)
      : SessionBase(core),
        exec_(sock.get_executor()),
        stream_(makeStream(core, std::move(sock))),
        timer_(exec_),
        buffer_(ReadBufferLimit(core.opts)),
        charge_(core) {
    beast::error_code ec;
    auto ep = socket().remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string();
  }

  void Start() {
    net::dispatch(exec_, [self = shared()] { self->onStart(); });
  }
  void Shutdown() override {
    net::post(exec_, [self = shared()] { self->onShutdown(); });
  }
  void ForceClose() override {
    net::post(exec_, [self = shared()] { self->closeNow(); });
  }
  ServerCore& core() { return core_; }
  const net::any_io_executor& executor() const { return exec_; }

  // Back from the worker, on the connection's I/O thread.
  void OnAnswer(std::unique_ptr<Exchange<Stream>> ex) {
    running_ = false;
    if (phase_ == Phase::Closed) return;
    Slot* slot = nullptr;
    for (auto& s : slots_)
      if (s.state == Slot::State::Running) {
        slot = &s;
        break;
      }
    if (!slot) return;
    if (ex->failed) {
      // The handler raised: the connection ends without an answer.
      slot->state = Slot::State::Drop;
      stopReading();
    } else if (ex->ctx.upgrade()) {
      slot->state = Slot::State::Upgrade;
      slot->ex = std::move(ex);
    } else {
      slot->msg = std::move(ex->answer);
      slot->close = !ex->keepAlive;
      slot->state = Slot::State::Ready;
      slot->written = ex->written;
      slot->writtenAt = ex->writtenAt;
      if (ex->pipe) {
        slot->pipe = std::move(ex->pipe);
        std::weak_ptr<HttpSession> weak = shared();
        slot->pipe->SetWaker([weak, exec = exec_] {
          net::post(exec, [weak] {
            if (auto self = weak.lock()) self->resumeBody();
          });
        });
      }
    }
    doWrite();
    dispatchNext();
    doRead();
  }

  // The worker wrote the running handler's whole answer itself (FinishFromWorker).
  void OnWritten(Clock::time_point at) {
    running_ = false;
    if (phase_ == Phase::Closed) return;
    for (auto& s : slots_)
      if (s.state == Slot::State::Running) {
        s.state = Slot::State::Ready;
        s.written = true;
        s.writtenAt = at;
        doWrite();
        dispatchNext();
        doRead();
        return;
      }
  }

  // On the worker, for an exchange with mayWrite and an in-memory keep-alive answer: sends what
  // the socket takes at once. Its end then waits for the I/O thread's next event (the exchange
  // itself is freed here) unless that thread already waits for it or bytes are left to write,
  // when the exchange is posted as usual.
  void FinishFromWorker(std::unique_ptr<Exchange<Stream>> ex) {
    bool left = false;
    {
      std::lock_guard lock(wireMu_);
      if (!wireClosed_) {
        auto& msg = *ex->answer;
        const int fd = socket().native_handle();
        while (!msg.is_done()) {
          beast::error_code ec;
          auto buffers = msg.prepare(ec);
          if (ec) break;
          iovec iov[16];
          int n = 0;
          for (auto b : buffers) {
            if (n == 16) break;
            iov[n++] = iovec{const_cast<void*>(b.data()), b.size()};
          }
          msghdr mh{};
          mh.msg_iov = iov;
          mh.msg_iovlen = static_cast<std::size_t>(n);
          ssize_t sent = ::sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
          if (sent <= 0) break;  // full or failed: the I/O thread writes the rest or sees the error
          msg.consume(static_cast<std::size_t>(sent));
        }
        ex->written = msg.is_done();
        ex->writtenAt = Clock::now();
      }
      left = ex->written && !wantAnswer_;
      if (left) {
        leftWritten_ = true;
        leftAt_ = ex->writtenAt;
      }
    }
    if (left) return;  // the exchange is freed here, on the worker
    net::post(exec_, [me = std::move(ex)]() mutable {
      auto s = me->session;
      s->OnAnswer(std::move(me));
    });
  }

 private:
  // The I/O thread cannot go on without the running handler's end: takes the answer the worker
  // wrote and left, or asks the worker to post the exchange.
  void awaitRunning() { takeWritten(true); }

  // An answer the worker wrote and left, if any; `wait`: else ask the worker to post the end.
  void takeWritten(bool wait) {
    if (!running_) return;
    bool left = false;
    Clock::time_point at;
    {
      std::lock_guard lock(wireMu_);
      left = std::exchange(leftWritten_, false);
      at = leftAt_;
      if (!left && wait) wantAnswer_ = true;
    }
    if (left) OnWritten(at);
  }

  static Stream makeStream(ServerCore& core, tcp::socket&& sock) {
    if constexpr (kTls) {
      return Stream(std::move(sock), *core.tls);
    } else {
      return std::move(sock);
    }
  }
  std::shared_ptr<HttpSession> shared() { return std::static_pointer_cast<HttpSession>(shared_from_this()); }
  tcp::socket& socket() { return beast::get_lowest_layer(stream_); }
  static std::uint32_t HeaderLimit(const ServerOptions& o) { return std::min(o.maxHeaderSize, kMaxHeaderLimit); }
  // Unparsed bytes held at once: a header, one chunk line or the whole trailer block. Body bytes
  // pass through to the body as they arrive.
  static std::size_t ReadBufferLimit(const ServerOptions& o) {
    return std::min<std::size_t>(HeaderLimit(o) + 4096, kMaxHeaderLimit + 4096);
  }
  std::chrono::seconds idle() const { return std::chrono::seconds(std::max(1, core_.opts.idleTimeoutSeconds)); }
  void touch() { lastActivity_ = Clock::now(); }

  void enter(Phase next) {
    [[maybe_unused]] bool allowed = next == Phase::Closed ||
                                    (phase_ == Phase::Handshake && next == Phase::Open) ||
                                    (phase_ == Phase::Open && next == Phase::LastRequest) ||
                                    ((phase_ == Phase::Open || phase_ == Phase::LastRequest) && next == Phase::Lingering);
    assert(allowed);
    phase_ = next;
  }
  void stopReading() {
    inBody_ = false;
    if (phase_ == Phase::Open) enter(Phase::LastRequest);
  }

  void onStart() {
    touch();
    armTimer(lastActivity_ + idle());
    if (core_.Stopping()) {
      closeNow();
      return;
    }
    if constexpr (kTls) {
      stream_.async_handshake(net::ssl::stream_base::server, [self = shared()](beast::error_code ec) {
        if (self->phase_ == Phase::Closed) return;
        if (ec) {
          self->closeNow();
          return;
        }
        self->enter(Phase::Open);
        self->touch();
        self->doRead();
      });
    } else {
      doRead();
    }
  }

  // An exchange the worker finished and left, if any (the I/O thread need not wait for it).
  void takeFinished() { takeWritten(false); }

  // ---- timer: idle keep-alive connections, stalled peers and the lingering close ----

  void armTimer(Clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([self = shared()](beast::error_code ec) {
      if (ec != net::error::operation_aborted) self->onTimer();
    });
  }

  void onTimer() {
    if (phase_ == Phase::Closed) return;
    takeFinished();
    if (phase_ == Phase::Closed) return;
    auto now = Clock::now();
    if (phase_ == Phase::Lingering) {
      if (now >= lingerUntil_) {
        closeNow();
      } else {
        armTimer(lingerUntil_);
      }
      return;
    }
    if (inBody_ && now >= bodyDeadline()) {
      logger::Log().Warn(fmt::format("http: {} sends its request body too slowly, closing", remote_));
      reject(408, "request body too slow");
      return;
    }
    // A handler may take long; the peer is not idle while it waits for the answer.
    if (running_ && !writing_) {
      armTimer(now + idle());
      return;
    }
    auto due = lastActivity_ + idle();
    if (now >= due) {
      closeNow();
      return;
    }
    armTimer(inBody_ ? std::min(due, bodyDeadline()) : due);
  }

  // The body must arrive at an average of minBodyRate once its grace time is spent.
  Clock::time_point bodyDeadline() const {
    auto rate = std::max<std::uint32_t>(1, core_.opts.minBodyRate);
    auto received = parser_ ? parser_->get().body().size() : 0;
    return bodyStart_ + std::chrono::seconds(std::max(1, core_.opts.bodyGraceSeconds)) +
           std::chrono::milliseconds(received * 1000 / rate);
  }

  // ---- reading ----

  void doRead() {
    if (reading_ || parser_ || phase_ != Phase::Open) return;  // parser_: a request is half read
    if (slots_.size() >= kQueueLimit || queuedBody_ > kReadAheadBodyBytes) return;
    reading_ = true;
    if (buffer_.capacity() == 0) buffer_.reserve(kInitialBuffer);
    parser_.emplace();
    parser_->header_limit(HeaderLimit(core_.opts));
    parser_->body_limit(core_.opts.maxBodySize);
    extensionBytes_ = 0;
    parser_->on_chunk_header(onChunkHeader_);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared()](beast::error_code ec, std::size_t) {
      self->onHeader(ec);
    });
  }

  // Common end of a header or body read: false when the connection has no use for what was read.
  bool readCompleted(beast::error_code ec) {
    reading_ = false;
    if (phase_ == Phase::Closed) return false;
    if (phase_ == Phase::Lingering) {
      closeNow();
      return false;
    }
    if (ec) {
      onReadError(ec);
      return false;
    }
    touch();
    return true;
  }

  void onHeader(beast::error_code ec) {
    if (!readCompleted(ec)) return;
    auto& h = parser_->get();
    if (h.version() != 10 && h.version() != 11) {
      reject(505, "HTTP version not supported");
      return;
    }
    if (h.version() == 11 && h.find(http::field::host) == h.end()) {
      reject(400, "missing required Host header");
      return;
    }
    if (!normalizeTarget(h)) {
      reject(400, "malformed request target");
      return;
    }
    if (h.count(http::field::host) > 1) {
      reject(400, "more than one Host header");
      return;
    }
    // The body's length must be certain, or the bytes after it could be read as another request.
    if (auto te = h.find(http::field::transfer_encoding); te != h.end()) {
      if (h.version() == 10 || !parser_->chunked() || h.count(http::field::transfer_encoding) > 1) {
        reject(400, "unsupported Transfer-Encoding");
        return;
      }
      if (!EqualsNoCase(TrimSpace(ToStd(te->value())), "chunked")) {
        reject(501, "unsupported transfer coding");
        return;
      }
    }
    if (IsJsonType(ToStd(h[http::field::content_type]))) {
      auto limit = std::min(core_.opts.maxBodySize, core_.opts.maxJsonBodySize);
      if (parser_->content_length().value_or(0) > limit) {
        reject(413, "request body too large");
        return;
      }
      parser_->body_limit(limit);
    } else if (core_.opts.bodySpillSize > 0 && IsMultipartType(ToStd(h[http::field::content_type]))) {
      auto& body = parser_->get().body();
      body.spillAbove = core_.opts.bodySpillSize;
      body.spillDir = &core_.opts.tempDir;
    }
    if (parser_->is_done()) {
      onRequest();
      return;
    }
    inBody_ = true;
    bodyStart_ = Clock::now();
    if (bodyDeadline() < timer_.expiry()) armTimer(bodyDeadline());
    if (parser_->content_length().value_or(0) > 16 * 1024 || parser_->chunked())
      buffer_.reserve(std::min<std::size_t>(64 * 1024, buffer_.max_size()));
    auto expect = h.find(http::field::expect);
    const bool wantsContinue =
        expect != h.end() && h.version() == 11 && EqualsNoCase(ToStd(expect->value()), "100-continue");
    if (wantsContinue) takeFinished();  // an answer the worker already sent is no reason to wait
    if (wantsContinue && slots_.empty() && !writing_) {
      // The client waits for this before sending a large body.
      static constexpr char k100[] = "HTTP/1.1 100 Continue\r\n\r\n";
      writing_ = true;
      net::async_write(stream_, net::buffer(k100, sizeof k100 - 1),
                       [self = shared()](beast::error_code ec, std::size_t) {
                         self->writing_ = false;
                         if (self->phase_ == Phase::Closed) return;
                         if (ec) {
                           self->closeNow();
                           return;
                         }
                         self->readBody();
                       });
      return;
    }
    readBody();
  }

  // Origin-form only ("/path?query"); absolute-form is cut down to it.
  static bool normalizeTarget(http::request_parser<SpillableBody>::value_type& h) {
    std::string_view t = ToStd(h.target());
    if (t.empty()) return false;
    if (t.front() != '/') {
      if (h.method() == http::verb::options && t == "*") return true;
      std::size_t scheme = t.find("://");
      if (scheme == std::string_view::npos || (!EqualsNoCase(t.substr(0, scheme), "http") &&
                                               !EqualsNoCase(t.substr(0, scheme), "https")))
        return false;
      std::size_t slash = t.find_first_of("/?", scheme + 3);
      std::string rest = slash == std::string_view::npos ? std::string("/") : std::string(t.substr(slash));
      if (rest.front() == '?') rest.insert(rest.begin(), '/');
      h.target(rest);
      t = ToStd(h.target());
    }
    std::string_view path = t.substr(0, t.find('?'));
    if (!ValidPercentEncoding(path)) return false;
    for (char c : t)
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    return true;
  }

  void readBody() {
    reading_ = true;
    http::async_read_some(stream_, buffer_, *parser_, [self = shared()](beast::error_code ec, std::size_t) {
      self->onBody(ec);
    });
  }

  void onBody(beast::error_code ec) {
    if (!readCompleted(ec)) return;
    if (!charge_.GrowTo(parser_->get().body().data.size())) {
      logger::Log().Warn(fmt::format("http: request bodies in memory reached {} bytes, refusing the body from {}",
                                     std::to_string(core_.opts.maxBodyMemory), remote_));
      parser_.reset();
      charge_.Reset();
      reject(503, "server busy, try again later");
      return;
    }
    if (!parser_->is_done()) {
      readBody();
      return;
    }
    onRequest();
  }

  void onRequest() {
    BeastRequest req = parser_->release();
    parser_.reset();
    inBody_ = false;
    if (buffer_.size() == 0 && buffer_.capacity() > 8 * 1024) buffer_.shrink_to_fit();
    auto conn = req.find(http::field::connection);
    bool upgrade = conn != req.end() && HeaderHasToken(ToStd(conn->value()), "upgrade") &&
                   req.find(http::field::upgrade) != req.end();
    // Bytes after an upgrade request belong to the new protocol; nothing follows a last request.
    if (upgrade || !req.keep_alive()) stopReading();
    queuedBody_ += req.body().data.size();
    auto ex = std::make_unique<Exchange<Stream>>(shared(), std::move(req), remote_, std::move(charge_));
    ex->request.SetMaxMultipartMemory(core_.engine.MaxMultipartMemory());
    ex->request.SetTempDir(&core_.opts.tempDir);
    slots_.push_back(Slot{Slot::State::Waiting, std::move(ex), std::nullopt, false});
    awaitRunning();  // the new request waits for the running one
    dispatchNext();
    doRead();
  }

  void onReadError(beast::error_code ec) {
    if (int err = parser_ ? parser_->get().body().spillError : 0) {
      logger::Log().Error(fmt::format("http: cannot store the request body from {} in {}: {}", remote_,
                                      TempDir(core_.opts.tempDir), std::strerror(err)));
      parser_.reset();  // closes (and so frees) the spill file
      bool full = err == ENOSPC || err == EDQUOT;
      reject(full ? 507 : 500, std::string("cannot store the request body: ") + std::strerror(err));
      return;
    }
    if (ec == http::error::header_limit) {
      bool lineDone = !parser_->get().target().empty();
      if (lineDone) {
        reject(431, "request header fields too large");
      } else {
        reject(414, "request URI too long");
      }
    } else if (ec == http::error::body_limit) {
      reject(413, "request body too large");
    } else if (ec == http::error::buffer_overflow) {
      reject(431, "chunk line or trailer too large");
    } else if (ec.category() == beast::error_code(http::error::end_of_stream).category() && ec != http::error::end_of_stream &&
               ec != http::error::partial_message && ec != http::error::need_more) {
      reject(400, "malformed request");
    } else {
      // The peer closed (or the stream failed): finish what is queued, then close.
      stopReading();
      if (slots_.empty() && !writing_) {
        closeNow();
      } else {
        slots_.push_back(Slot{Slot::State::Drop, nullptr, std::nullopt, true});
        awaitRunning();
      }
    }
  }

  void reject(unsigned status, std::string_view text) {
    stopReading();
    slots_.push_back(Slot{Slot::State::Ready, nullptr, ErrorAnswer(status, text), true});
    awaitRunning();
    doWrite();
  }

  // ---- handlers ----

  void dispatchNext() {
    if (running_ || phase_ == Phase::Closed) return;
    for (auto& s : slots_) {
      if (s.state == Slot::State::Waiting) {
        s.state = Slot::State::Running;
        running_ = true;
        queuedBody_ -= s.ex->request.Body().size();
        if (core_.engine.Route(s.ex->ctx)) {
          // A handler that never blocks runs here, which saves waking a worker; posted, so that
          // its end (OnAnswer) does not run inside whatever called this.
          s.ex->onIoThread = true;
          net::post(exec_, [ex = std::move(s.ex)]() mutable {
            Exchange<Stream>* e = ex.get();
            e->Run(std::move(ex));
          });
          return;
        }
        // Nothing of this connection is written while its front handler runs, so the worker may
        // write that answer (TLS streams are not shared with the worker).
        s.ex->mayWrite = !kTls && &s == &slots_.front() && !writing_;
        if (s.ex->mayWrite) {
          // Requests queued behind it wait for its end: then it must be posted, not left.
          std::lock_guard lock(wireMu_);
          wantAnswer_ = slots_.size() > 1;
        }
        core_.pool.Submit(std::move(s.ex));
        return;
      }
      if (s.state == Slot::State::Running) return;
    }
  }

  // ---- writing ----

  void doWrite() {
    if (writing_ || phase_ == Phase::Closed || slots_.empty()) return;
    Slot& front = slots_.front();
    switch (front.state) {
      case Slot::State::Ready:
        if (front.written) {
          lastActivity_ = std::max(lastActivity_, front.writtenAt);
          frontDone();
          return;
        }
        writing_ = true;
        writeSome();
        return;
      case Slot::State::Upgrade:
        upgrade();
        return;
      case Slot::State::Drop:
        closeNow();
        return;
      default:
        return;
    }
  }

  void writeSome() {
    beast::error_code ec;
    auto buffers = slots_.front().msg->prepare(ec);
    if (ec == http::error::need_buffer) {
      return;  // a streamed body has nothing yet; its pipe's waker calls resumeBody (writing_ stays)
    }
    if (ec) {
      writing_ = false;
      closeNow();
      return;
    }
    // A streamed body learns of its end only when asked for more: nothing new to write then (the
    // buffers handed back are the last ones again).
    if (slots_.front().msg->is_done()) {
      frontDone();
      return;
    }
    net::async_write(stream_, buffers, [self = shared()](beast::error_code ec, std::size_t n) {
      self->onWrite(ec, n);
    });
  }

  void onWrite(beast::error_code ec, std::size_t n) {
    if (phase_ == Phase::Closed) {
      writing_ = false;
      return;
    }
    if (ec) {
      writing_ = false;
      closeNow();
      return;
    }
    touch();
    auto& msg = *slots_.front().msg;
    msg.consume(n);
    if (!msg.is_done()) {
      writeSome();
      return;
    }
    frontDone();
  }

  // The answer at the front is written.
  void frontDone() {
    writing_ = false;
    bool close = slots_.front().close;
    slots_.pop_front();
    // Nothing more will be read, so an empty queue is the end.
    if (close || (phase_ == Phase::LastRequest && slots_.empty())) {
      gracefulClose();
      return;
    }
    doWrite();
    doRead();
  }

  // More of the streamed body at the front arrived.
  void resumeBody() {
    if (phase_ == Phase::Closed || !writing_ || slots_.empty() || !slots_.front().pipe) return;
    writeSome();
  }

  void upgrade() {
    std::unique_ptr<Exchange<Stream>> ex = std::move(slots_.front().ex);
    slots_.clear();
    enter(Phase::Closed);  // the stream moves to the WebSocket session
    timer_.cancel();
    WebSocketHandlers handlers = std::move(*ex->ctx.upgrade());
    StartWebSocket<Stream>(core_, std::move(stream_), std::move(ex->request.raw()), std::move(handlers));
  }

  // ---- closing ----

  void onShutdown() {
    if (phase_ == Phase::Closed || phase_ == Phase::Lingering) return;
    if (phase_ == Phase::Handshake) {
      closeNow();
      return;
    }
    stopReading();
    awaitRunning();
    if (phase_ == Phase::Closed || phase_ == Phase::Lingering) return;
    if (slots_.empty() && !writing_) {
      // A request half read cannot be answered any more.
      if (reading_) {
        closeNow();
      } else {
        gracefulClose();
      }
    }
  }

  // Sends what is written, then waits briefly for the peer's end so unread request bytes do not
  // turn into a reset that destroys the answer in flight.
  void gracefulClose() {
    if (phase_ == Phase::Lingering || phase_ == Phase::Closed) return;
    enter(Phase::Lingering);
    lingerUntil_ = Clock::now() + kLinger;
    armTimer(lingerUntil_);
    if constexpr (kTls) {
      if (reading_) {
        closeNow();
        return;
      }
      stream_.async_shutdown([self = shared()](beast::error_code) { self->closeNow(); });
    } else {
      beast::error_code ec;
      socket().shutdown(tcp::socket::shutdown_send, ec);
      if (!reading_) discard();
    }
  }

  void discard() {
    reading_ = true;
    buffer_.consume(buffer_.size());  // unread request bytes are dropped anyway; the buffer may be full
    socket().async_read_some(buffer_.prepare(4096), [self = shared()](beast::error_code ec, std::size_t n) {
      self->reading_ = false;
      self->discarded_ += n;
      if (ec || self->phase_ == Phase::Closed || self->discarded_ > (1u << 20)) {
        self->closeNow();
        return;
      }
      self->discard();
    });
  }

  void closeNow() {
    if (phase_ == Phase::Closed) return;
    enter(Phase::Closed);
    beast::error_code ec;
    {
      // A worker writing the answer keeps the descriptor until it is done with it.
      std::lock_guard lock(wireMu_);
      wireClosed_ = true;
      leftWritten_ = false;
      socket().close(ec);
    }
    timer_.cancel();
    // Queued exchanges hold this session: let them go. Answers being written stay until the
    // aborted write returns; the producers of streamed bodies stop now.
    for (auto& s : slots_) {
      s.ex.reset();
      if (s.pipe) s.pipe->Abandon();
    }
  }

  net::any_io_executor exec_;  // the connection's I/O thread
  Stream stream_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<SpillableBody>> parser_;
  std::deque<Slot> slots_;
  std::string remote_;
  Clock::time_point lastActivity_;
  Clock::time_point lingerUntil_;
  std::size_t queuedBody_ = 0;
  std::size_t discarded_ = 0;
  BodyCharge charge_;  // the body being read
  Clock::time_point bodyStart_;
  std::size_t extensionBytes_ = 0;
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> onChunkHeader_ =
      [this](std::uint64_t, beast::string_view ext, beast::error_code& ec) {
        extensionBytes_ += ext.size();
        if (extensionBytes_ > kMaxChunkExtensionBytes) ec = http::error::bad_chunk_extension;
      };
  Phase phase_ = kTls ? Phase::Handshake : Phase::Open;
  // Operations in flight, at most one of each kind.
  bool reading_ = false;  // a read of the socket
  bool writing_ = false;  // a write of the socket
  bool running_ = false;  // a handler on the worker pool
  bool inBody_ = false;   // the request being read has its header; its body is under way
  // Shared with the worker that may write the front answer itself (FinishFromWorker).
  std::mutex wireMu_;
  bool wireClosed_ = false;                      // the socket is closed: write nothing
  bool wantAnswer_ = false;                      // the I/O thread waits: post the exchange
  bool leftWritten_ = false;                      // the worker wrote the answer; not yet seen here
  Clock::time_point leftAt_{};
};

template <class Stream>
void Exchange<Stream>::Run(std::unique_ptr<Task> self) noexcept {
  std::unique_ptr<Exchange> me(static_cast<Exchange*>(self.release()));
  ServerCore& core = session->core();
  std::optional<StreamedBody> streamed;
  try {
    core.engine.Dispatch(ctx);
    streamed = std::move(ctx.stream());
    ctx.stream().reset();
    if (!ctx.upgrade()) {
      bool close = false;
      for (const auto& [k, v] : ctx.headers())
        if (EqualsNoCase(k, "Connection") && HeaderHasToken(v, "close")) close = true;
      keepAlive = request.raw().keep_alive() && !close && !core.Stopping();
      inMemory = !streamed && !ctx.HasFile();
      answer.emplace(BuildAnswer(request, ctx, keepAlive, streamed, pipe));
    }
  } catch (const std::exception& e) {
    failed = true;
    logger::Log().Error(fmt::format("http: handler of {} {} from {} failed: {}", request.Method(), request.Path(),
                                    request.RemoteAddr(), e.what()));
  } catch (...) {
    failed = true;
    logger::Log().Error(fmt::format("http: handler of {} {} from {} failed", request.Method(), request.Path(),
                                    request.RemoteAddr()));
  }
  request.Cleanup();
  if (mayWrite && !failed && answer && inMemory && keepAlive && !ctx.upgrade()) {
    auto s = session;
    s->FinishFromWorker(std::move(me));
    return;
  }
  std::shared_ptr<BodyPipe> bodyPipe = failed ? nullptr : pipe;
  if (onIoThread) {
    auto s = session;
    s->OnAnswer(std::move(me));
    // A streamed body (an inline route should have none) is produced or closed on a worker.
    if (streamed) {
      core.pool.Submit([streamed = std::move(streamed), bodyPipe = std::move(bodyPipe), &core]() mutable {
        if (bodyPipe) ProduceBody(std::move(*streamed), std::move(bodyPipe), core.pool);
      });
    }
    return;
  }
  auto exec = session->executor();
  net::post(exec, [me = std::move(me)]() mutable {
    auto s = me->session;
    s->OnAnswer(std::move(me));
  });
  // The exchange is the connection's now; the body is produced here, on this worker, while the
  // connection writes it (and on later workers when the client is slower than the source).
  if (bodyPipe && streamed) {
    ProduceBody(std::move(*streamed), std::move(bodyPipe), core.pool);
  }
  // A source that is not run (a HEAD request, a failed handler) is dropped here too: closing what
  // it reads may block, which an I/O thread must not.
  streamed.reset();
}

// ---- Listener -------------------------------------------------------------------------------

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(ServerCore& core, tcp::acceptor acceptor)
      : core_(core), acceptor_(std::move(acceptor)), retry_(acceptor_.get_executor()) {}

  void Start() {
    net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] { self->doAccept(); });
  }
  void Close() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->acceptor_.close(ec);
      self->retry_.cancel();
    });
  }
  std::uint16_t Port() const {
    beast::error_code ec;
    return acceptor_.local_endpoint(ec).port();
  }

 private:
  void doAccept() {
    acceptor_.async_accept(core_.NextIoContext(), [self = shared_from_this()](beast::error_code ec,
                                                                                    tcp::socket sock) {
      self->onAccept(ec, std::move(sock));
    });
  }

  void onAccept(beast::error_code ec, tcp::socket sock) {
    if (!acceptor_.is_open() || ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or memory: pause instead of spinning on the error (the peer waits in
      // the backlog), and say so once per 10 s rather than at every retry.
      auto now = std::chrono::steady_clock::now();
      ++failures_;
      if (failures_ == 1 || now - lastReport_ >= std::chrono::seconds(10)) {
        logger::Log().Error(
            fmt::format("http: accept failed ({} times): {}; retrying every 100 ms", failures_, ec.message()));
        lastReport_ = now;
      }
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([self = shared_from_this()](beast::error_code e) {
        if (!e) self->doAccept();
      });
      return;
    }
    if (failures_ > 0) {
      logger::Log().Info(fmt::format("http: accepting again after {} failed accepts", failures_));
      failures_ = 0;
    }
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    if (core_.tls) {
      std::make_shared<HttpSession<TlsStream>>(core_, std::move(sock))->Start();
    } else {
      std::make_shared<HttpSession<PlainStream>>(core_, std::move(sock))->Start();
    }
    doAccept();
  }

  ServerCore& core_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  int failures_ = 0;  // accepts failed in a row
  std::chrono::steady_clock::time_point lastReport_;
};

// Whatever one connection's handler throws (a library limit, bad_alloc) ends that handler, not
// the thread and with it the process: the loop logs it and goes on.
void RunIoLoop(net::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      logger::Log().Error(fmt::format("http: I/O handler failed: {}", e.what()));
    } catch (...) {
      logger::Log().Error("http: I/O handler failed");
    }
  }
}

std::unique_ptr<net::ssl::context> MakeTlsContext(const ServerOptions& o) {
  namespace ssl = net::ssl;
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use |
                   ssl::context::no_compression);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // Idle connections give their record buffers back.
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  beast::error_code ec;
  ctx->use_certificate_chain_file(o.certFile, ec);
  if (ec) throw std::runtime_error("tls: cannot load certificate file '" + o.certFile + "': " + ec.message());
  ctx->use_private_key_file(o.keyFile, ssl::context::pem, ec);
  if (ec) throw std::runtime_error("tls: cannot load key file '" + o.keyFile + "': " + ec.message());
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
    throw std::runtime_error("tls: the key in '" + o.keyFile + "' does not match the certificate");
  return ctx;
}

tcp::acceptor Bind(net::io_context& ioc, std::string_view address) {
  std::string addr(address);
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("listen tcp " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto fail = [&](const beast::error_code& ec) -> std::runtime_error {
    return std::runtime_error("listen tcp " + addr + ": " + ec.message());
  };
  beast::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    unsigned long p = 0;
    try {
      p = std::stoul(port);
    } catch (...) {
      throw std::runtime_error("listen tcp " + addr + ": invalid port");
    }
    if (p > 65535) throw std::runtime_error("listen tcp " + addr + ": invalid port");
    candidates.emplace_back(tcp::v6(), static_cast<std::uint16_t>(p));
    candidates.emplace_back(tcp::v4(), static_cast<std::uint16_t>(p));
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) throw fail(ec);
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }
  beast::error_code last;
  for (const auto& ep : candidates) {
    tcp::acceptor a(ioc);
    a.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    a.set_option(net::socket_base::reuse_address(true), ec);
    if (ep.protocol() == tcp::v6() && host.empty()) a.set_option(net::ip::v6_only(false), ec);
    a.bind(ep, ec);
    if (ec) {
      last = ec;
      continue;
    }
    a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      last = ec;
      continue;
    }
    return a;
  }
  throw fail(last);
}

}  // namespace

}  // namespace detail

// ---- Server -----------------------------------------------------------------------------------

struct Server::Impl {
  Impl(Engine& e, ServerOptions o) : core(e, std::move(o)) {}
  detail::ServerCore core;
  std::shared_ptr<detail::Listener> listener;
  std::mutex mu;
  std::condition_variable cv;
  bool stopRequested = false;
  int drainSeconds = 10;
};

Server::Server(Engine& engine, ServerOptions opts) : impl_(std::make_unique<Impl>(engine, std::move(opts))) {}

Server::~Server() { impl_->core.pool.Stop(); }

void Server::Listen(std::string_view address) {
  auto& core = impl_->core;
  if (core.opts.tls && !core.tls) core.tls = detail::MakeTlsContext(core.opts);
  impl_->listener = std::make_shared<detail::Listener>(core, detail::Bind(*core.iocs.front(), address));
}

std::uint16_t Server::Port() const { return impl_->listener ? impl_->listener->Port() : 0; }

std::size_t Server::QueuedTasks() const { return impl_->core.pool.QueueLength(); }

void Server::Serve() {
  namespace net = boost::asio;
  auto& core = impl_->core;
  if (!impl_->listener) throw std::runtime_error("http: Serve called before Listen");
  core.pool.Start();
  impl_->listener->Start();
  using Guard = net::executor_work_guard<net::io_context::executor_type>;
  std::vector<Guard> work;
  std::vector<std::thread> io;
  for (auto& ioc : core.iocs) {
    work.push_back(net::make_work_guard(*ioc));
    io.emplace_back([&ctx = *ioc] { detail::RunIoLoop(ctx); });
  }

  int drain;
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [this] { return impl_->stopRequested; });
    drain = impl_->drainSeconds;
  }
  core.BeginStop();
  impl_->listener->Close();
  core.ForEachSession([](const std::shared_ptr<detail::SessionBase>& s) { s->Shutdown(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(0, drain));
  if (!core.WaitIdle(deadline)) {
    core.ForEachSession([](const std::shared_ptr<detail::SessionBase>& s) { s->ForceClose(); });
    core.WaitIdle(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  }
  work.clear();
  for (auto& ioc : core.iocs) ioc->stop();
  for (auto& t : io) t.join();
  core.pool.Stop();
}

void Server::Stop(int drainSeconds) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopRequested = true;
    impl_->drainSeconds = drainSeconds;
  }
  impl_->cv.notify_all();
}

}  // namespace base::http
