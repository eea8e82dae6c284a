#pragma once
// The console's HTTP layer: a plain, non-template interface over Boost.Beast. Only the files of
// this directory include Beast/Asio; everything else sees the types below.
//
// Handlers run on a worker pool (they may block on MySQL, Redis or SSH), never on I/O threads.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace base::metrics {
class RequestStats;
class RouteStats;
}

namespace base::http {

// One uploaded file of a multipart form. Small parts stay in memory; once the form's memory
// budget (8 MiB) is used up, parts are spilled to temporary files removed after the request.
struct FormFile {
  std::string field;         // form field name
  std::string filename;      // as sent by the client (untrusted)
  std::string contentType;
  std::uint64_t size = 0;
  std::string data;          // content when held in memory
  std::string tempPath;      // content when spilled; empty otherwise
  bool InMemory() const { return tempPath.empty(); }
  // The whole content (reads the temp file when spilled).
  std::string ReadAll() const;
};

struct MultipartForm {
  std::multimap<std::string, std::string> values;  // plain fields
  std::vector<FormFile> files;
};

class Request {
 public:
  virtual ~Request() = default;
  virtual std::string_view Method() const = 0;  // "GET", "POST", …
  virtual std::string_view Target() const = 0;  // raw request target, with query string
  virtual std::string_view Path() const = 0;    // URL path without query (not decoded)
  // Header value by case-insensitive name; empty when absent.
  virtual std::string_view Header(std::string_view name) const = 0;
  virtual const std::string& Body() const = 0;
  // Query parameter (percent-decoded): nullopt when absent, "" for `flag` or `flag=`.
  virtual std::optional<std::string> Query(std::string_view name) const = 0;
  // All query parameters in order.
  virtual std::vector<std::pair<std::string, std::string>> QueryAll() const = 0;
  // Path parameter of the matched route (`:id`), percent-decoded; "" when absent.
  virtual std::string Param(std::string_view name) const;
  // Remote peer address (no port).
  virtual std::string RemoteAddr() const = 0;
  // Parses a multipart/form-data body once; throws std::runtime_error with a clear text when the
  // body is malformed or not multipart. Spilled temporary files are removed when the request
  // ends: a task that outlives the request must copy (or move away) what it needs.
  virtual const MultipartForm& Form() = 0;

 protected:
  friend class Engine;
  // Filled by the router: (name, decoded value) of the matched route's parameters.
  std::vector<std::pair<std::string, std::string>> params_;
};

// A WebSocket connection handed to a handler that upgraded the request. Methods are thread-safe.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Queues a text message; false when the connection is closed or the send queue is full.
  virtual bool SendText(std::string text) = 0;
  // Sends a close frame once the queued messages are written.
  virtual void Close() = 0;
  // Bytes of messages queued and not yet written to the peer.
  virtual std::size_t QueuedBytes() const { return 0; }
  virtual bool IsOpen() const = 0;
  // After the connection ended: the close code the peer sent (1005 when its close frame had none),
  // 1006 when it went away without a close frame, or the code this side closed with. 0 while open.
  virtual int CloseCode() const { return 0; }
  // Why reading ended, for logs ("" for an orderly close).
  virtual std::string CloseError() const { return {}; }
};

// onOpen, onMessage (in arrival order) and onClose run on the worker pool, one at a time per
// connection: a handler that blocks holds back the later messages of its connection.
// Text and binary messages both reach onMessage.

struct WebSocketHandlers {
  std::function<void(std::shared_ptr<WebSocket>)> onOpen;
  std::function<void(std::shared_ptr<WebSocket>, std::string message)> onMessage;
  std::function<void(std::shared_ptr<WebSocket>)> onClose;
};

// The body of a streamed answer: fills `buf` with up to `n` bytes and returns the count, 0 at the
// end. May block (it runs on a worker, never on an I/O thread); a throw ends the connection with
// the answer incomplete.
using BodySource = std::function<std::size_t(char* buf, std::size_t n)>;

// Per-request context, like the request/response pair plus the middleware chain position.
class Context {
 public:
  virtual ~Context() = default;
  virtual Request& Req() = 0;

  // Response building. The answer is sent once the handler chain returns.
  virtual void Status(int code) = 0;
  // Replaces the header (an empty value removes it); CR, LF and NUL are dropped from the value.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void Data(int status, std::string_view contentType, std::string body) = 0;
  void JSON(int status, const boost::json::value& v);
  void String(int status, std::string body) { Data(status, "text/plain; charset=utf-8", std::move(body)); }
  // Answers with the status and no body.
  virtual void AbortWithStatus(int status) = 0;
  // Streams a file from disk as the body (Content-Length from its size). A path that is not a
  // readable regular file answers 404 with an empty body.
  virtual void File(int status, std::string_view contentType, const std::string& path) = 0;
  // Streams the body from `source` after the handler returned, on the worker pool (the handler's
  // worker first) while the connection writes it: memory stays at about 1 MiB whatever the size,
  // and a client slower than the source holds no worker while it catches up. With `size` the answer
  // has that Content-Length and a source that ends early ends the connection (one that goes on is
  // cut at `size`); without, it is sent chunked. This default reads the whole source into Data.
  virtual void Stream(int status, std::string_view contentType, std::optional<std::uint64_t> size,
                      BodySource source);
  virtual bool Written() const = 0;

  // Middleware chain: Next() runs the remaining handlers; Abort() stops the chain.
  virtual void Next();
  virtual void Abort();
  virtual bool IsAborted() const;

  // Upgrades this request to a WebSocket; the handlers then run on the worker pool.
  // Returns false (and answers 400) when the request is not a WebSocket handshake.
  virtual bool UpgradeWebSocket(WebSocketHandlers handlers) = 0;

  // The envelope code an API route answered with; the request counters use it instead of the
  // HTTP status (which is 200 for every envelope). 0: the answer is no envelope.
  void SetResultCode(int code) { resultCode_ = code; }
  int ResultCode() const { return resultCode_; }
  // The HTTP status of the answer as built so far (0 when this context does not tell).
  virtual int StatusCode() const { return 0; }

 protected:
  friend class Engine;
  // Chain position, set by Engine::Dispatch.
  const std::vector<std::function<void(Context&)>>* chain_ = nullptr;
  std::ptrdiff_t index_ = -1;
  int resultCode_ = 0;
  // Set by Engine::Route for the Dispatch that follows.
  metrics::RouteStats* stats_ = nullptr;
  bool routed_ = false;
};

using Handler = std::function<void(Context&)>;
using HandlerChain = std::vector<Handler>;

class Engine;

// A group of routes under a common prefix. Middleware added with Use covers routes registered
// afterwards in this group and its subgroups.
class RouterGroup {
 public:
  RouterGroup Group(std::string_view relativePath);
  void Use(Handler middleware);
  // path: "/sys/accounts/:id" (":name" matches one non-empty segment; a last "*name" matches
  // the rest). Exact segments win over parameters. Throws std::invalid_argument for a duplicate
  // or conflicting route.
  void Handle(std::string_view method, std::string_view relativePath, Handler h);
  void GET(std::string_view p, Handler h) { Handle("GET", p, std::move(h)); }
  void POST(std::string_view p, Handler h) { Handle("POST", p, std::move(h)); }
  void PUT(std::string_view p, Handler h) { Handle("PUT", p, std::move(h)); }
  void DELETE(std::string_view p, Handler h) { Handle("DELETE", p, std::move(h)); }
  // A route whose handler (and the group's middleware) never blocks: no database, network, disk
  // or lock held by a slow holder, and its answer is in memory. The server runs it on the I/O
  // thread that read the request instead of handing it to a worker.
  void HandleInline(std::string_view method, std::string_view relativePath, Handler h);
  const std::string& BasePath() const { return base_; }

 protected:
  RouterGroup(Engine* e, std::string base, HandlerChain mw) : engine_(e), base_(std::move(base)), mw_(std::move(mw)) {}
  void add(std::string_view method, std::string_view relativePath, Handler h, bool runsInline);
  Engine* engine_;
  std::string base_;
  HandlerChain mw_;
  friend class Engine;
};

class Engine : public RouterGroup {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The handler for requests that match no route (also a path matching a route of another
  // method only). Engine-level middleware (Use on the engine) also runs before it, whenever it
  // was added. Unset: 404 with an empty body.
  void NoRoute(Handler h);
  // The NoRoute chain (engine middleware and the handler) never blocks: it runs as HandleInline
  // routes do.
  void NoRouteInline() { noRouteInline_ = true; }
  // Serves files under `root` at `relativePath` (GET and HEAD; no listings: a directory serves
  // its index.html or nothing; no escape above root through "..", encoded separators or
  // symlinks). A missing file runs the NoRoute handler (without engine middleware). Throws
  // std::invalid_argument when the path holds route parameters.
  void Static(std::string_view relativePath, std::string root);
  // Serves one file at a fixed path (GET and HEAD).
  void StaticFile(std::string_view relativePath, std::string filepath);
  // Memory held for multipart forms before parts spill to temporary files.
  void SetMaxMultipartMemory(std::uint64_t bytes) { maxMultipartMemory_ = bytes; }
  std::uint64_t MaxMultipartMemory() const { return maxMultipartMemory_; }
  // Counting requests per route (on by default): off, Dispatch records nothing.
  void SetCounting(bool on) { counting_ = on; }
  // The request counters of every route (routes are added to it as they are registered).
  const metrics::RequestStats& Stats() const;

  // Finds the handler chain for a request (Dispatch does it when it has not been done) and tells
  // whether that chain may run on an I/O thread (HandleInline, NoRouteInline).
  bool Route(Context& c);
  // Finds the handler chain for a request and runs it (used by the server and by tests).
  void Dispatch(Context& c);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend class RouterGroup;
  void addRoute(std::string method, std::string fullPath, HandlerChain chain, bool runsInline = false);
  std::unique_ptr<Impl> impl_;
  bool noRouteInline_ = false;
  std::uint64_t maxMultipartMemory_ = 8u << 20;
  bool counting_ = true;
};

struct ServerOptions {
  int ioThreads = 0;          // 0: hardware concurrency; each runs its own event loop
  int workerThreads = 64;     // handlers run here (those that never block, see HandleInline, on the I/O thread)
  std::uint64_t maxBodySize = 64ull << 20;  // beyond: 413 and the connection is closed
  // A body sent as JSON (Content-Type application/json or +json) is a form, not an upload.
  std::uint64_t maxJsonBodySize = 4ull << 20;
  // Bodies being received or waiting for their handler, over all connections; a request that
  // would go past it is answered 503 and its connection closed.
  std::uint64_t maxBodyMemory = 512ull << 20;
  // A multipart/form-data body past this many bytes goes to a temporary file in tempDir while it
  // arrives (0: never); a body that cannot be stored there is answered 507 (500 for other errors).
  std::uint64_t bodySpillSize = 1ull << 20;
  // Where spilled bodies and spilled form parts go; empty: $TMPDIR, else /tmp.
  std::string tempDir;
  // request line + headers, and separately the trailer; beyond: 431 (414 for the target).
  // Capped below 64 KiB, the largest field value Beast can store.
  std::uint32_t maxHeaderSize = 16 * 1024;
  // A body must keep arriving at this average rate once it has taken bodyGraceSeconds, or the
  // connection is closed (408): a client trickling bytes cannot hold its memory for ever.
  std::uint32_t minBodyRate = 4096;  // bytes per second
  int bodyGraceSeconds = 30;
  // Idle keep-alive connections are closed after this; a WebSocket peer quiet for half of it is
  // pinged, and one silent for all of it is closed.
  int idleTimeoutSeconds = 75;
  bool tls = false;
  std::string certFile;  // PEM
  std::string keyFile;   // PEM
};

// A running server. Serve blocks until Stop() is called (or the listener fails).
class Server {
 public:
  Server(Engine& engine, ServerOptions opts);
  ~Server();
  // Binds and listens on `address` (":8888", "127.0.0.1:0"). Throws std::runtime_error on failure.
  void Listen(std::string_view address);
  std::uint16_t Port() const;  // the bound port (useful with port 0)
  // Runs I/O and worker threads; returns after Stop() once in-flight requests finished
  // (connections still busy after `drainSeconds` are closed; a handler that is still running
  // then is waited for, as it cannot be interrupted).
  void Serve();
  // Stops accepting, closes idle connections, answers in-flight requests with
  // "Connection: close", sends WebSockets a going-away close, then makes Serve return.
  // Thread-safe and non-blocking: callable from a signal-watching thread or a handler.
  void Stop(int drainSeconds = 10);
  // Handler tasks waiting for a free worker (for the metrics page).
  std::size_t QueuedTasks() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::http
