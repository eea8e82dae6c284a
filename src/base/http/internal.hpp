#pragma once
// Pieces of the HTTP layer shared by its translation units. No Beast/Asio here: the router, the
// request helpers and the worker pool compile without them.
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "base/http/http.hpp"

namespace base::http::detail {

// Percent-decodes a URL path piece; malformed escapes are kept as they are.
std::string PercentDecode(std::string_view s);
// True when every '%' starts a two-digit hex escape.
bool ValidPercentEncoding(std::string_view s);

// Decoded query parameters in order ('+' is a space). Characters a strict parser refuses
// (raw '|', '{', a lone '%', …) are taken literally rather than dropping the whole query.
std::vector<std::pair<std::string, std::string>> ParseQueryString(std::string_view query);

// Parses a multipart/form-data body. File parts beyond `maxMemory` bytes in total are written to
// temporary files (mode 0600) in `tempDir` (empty: TempDir()). Throws std::runtime_error on
// malformed input or when a part cannot be stored.
MultipartForm ParseMultipart(std::string_view contentType, std::string_view body, std::uint64_t maxMemory,
                             const std::string& tempDir = {});
void RemoveTempFiles(const MultipartForm& form);
// `configured`, else $TMPDIR, else /tmp.
std::string TempDir(const std::string& configured);

// A request body kept in a temporary file while it arrives. The file is made by mkstemp (0600,
// O_EXCL) and unlinked at once: whatever becomes of the request, no name is left behind, and the
// space is given back when the descriptor closes.
class SpillFile {
 public:
  // nullptr and the errno in `err` when the file cannot be made.
  static std::unique_ptr<SpillFile> Create(const std::string& dir, int& err);
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  // 0, or the errno of a failed (possibly partial) write.
  int Append(const char* p, std::size_t n);
  std::uint64_t Size() const { return size_; }
  // The whole content, mapped read-only. Throws std::runtime_error when it cannot be mapped.
  std::string_view View();

 private:
  explicit SpillFile(int fd) : fd_(fd) {}
  int fd_;
  std::uint64_t size_ = 0;
  void* map_ = nullptr;
  std::size_t mapped_ = 0;
};

// A request body: in memory, or, once a multipart body goes past `spillAbove`, in a SpillFile.
struct RequestBody {
  std::string data;                 // the body while in memory (empty once spilled)
  std::unique_ptr<SpillFile> file;  // the body once spilled
  std::uint64_t spillAbove = 0;     // 0: stays in memory
  const std::string* spillDir = nullptr;
  int spillError = 0;               // errno of the failed spill; the body is incomplete
  std::uint64_t size() const { return file ? file->Size() : data.size(); }
  // Appends received bytes; 0, or the errno that stopped it (kept in spillError).
  int Append(const char* p, std::size_t n);
};

// "Sun, 06 Nov 1994 08:49:37 GMT": the date format of Date and Last-Modified.
std::string HttpDate(std::time_t t);

// Content-Type for a file name by its extension; application/octet-stream when unknown.
std::string_view MimeTypeByExtension(std::string_view name);

// Handlers behind Engine::Static / Engine::StaticFile. `prefix` is the URL prefix without a
// trailing slash ("" for the root).
Handler MakeStaticDirHandler(Engine* engine, std::string prefix, std::string root);
Handler MakeStaticFileHandler(Engine* engine, std::string filepath);
// Runs the bare NoRoute handler (404 when unset): what a static route answers for a missing file.
void RunNoRoute(Engine& e, Context& c);

// Without leading and trailing spaces and tabs (the optional white space around header values).
std::string_view TrimSpace(std::string_view s);
// Case-insensitive search of a comma-separated header value for a token ("keep-alive, Upgrade").
bool HeaderHasToken(std::string_view value, std::string_view token);
bool EqualsNoCase(std::string_view a, std::string_view b);
// application/json or any "+json" media type, parameters ignored.
bool IsJsonType(std::string_view contentType);
bool IsMultipartType(std::string_view contentType);

// Carries a streamed body from its producer (the BodySource, run on the worker pool) to the
// connection writing it. About `limit` bytes wait in between at most. A producer never waits for
// a slow client on a worker: when the pipe is full it leaves, and is queued on the pool again once
// the connection has taken half of what waited (or has gone).
class BodyPipe {
 public:
  explicit BodyPipe(std::size_t limit) : limit_(limit) {}

  // Producer side. Push never blocks; false once the connection is gone.
  bool Push(std::string chunk);
  void Finish();  // the body is complete
  void Fail();    // the body cannot be completed: the connection is closed
  bool Abandoned() const;
  // When the pipe is full: keeps `resume` to be called (on the connection's thread) once there is
  // room again or the connection is gone, and returns true. Returns false (and drops `resume`)
  // when there is room now.
  bool WaitForRoom(std::function<void()> resume);

  // Connection side. Wait means nothing is there yet: the waker is called (on the producer's
  // thread) once something is.
  enum class Took { Data, Wait, End, Failed };
  Took Pop(std::string& out);
  void SetWaker(std::function<void()> waker);
  // The connection is gone: the producer stops.
  void Abandon();

 private:
  void wake(std::unique_lock<std::mutex>& lock);

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::deque<std::string> chunks_;
  std::size_t bytes_ = 0;
  bool finished_ = false;
  bool failed_ = false;
  bool abandoned_ = false;
  bool wanted_ = false;  // the connection waits for data
  std::function<void()> waker_;
  std::function<void()> resume_;  // the producer waits for room
};

// A streamed answer's body as the handler left it.
struct StreamedBody {
  BodySource source;
  std::optional<std::uint64_t> size;
};

class WorkerPool;

// Runs a streamed body's source into its pipe until the end, a failure or the connection's end:
// here while the pipe has room, later on `pool` (see BodyPipe). The source is released on a
// worker.
void ProduceBody(StreamedBody body, std::shared_ptr<BodyPipe> pipe, WorkerPool& pool);

// Request behaviour that does not depend on where the request came from.
class RequestBase : public Request {
 public:
  ~RequestBase() override;
  std::optional<std::string> Query(std::string_view name) const override;
  std::vector<std::pair<std::string, std::string>> QueryAll() const override;
  const MultipartForm& Form() override;

  void SetMaxMultipartMemory(std::uint64_t bytes) { maxMultipartMemory_ = bytes; }
  // Where spilled form parts go (the string outlives the request); unset: TempDir("").
  void SetTempDir(const std::string* dir) { tempDir_ = dir; }
  // The body when it was spilled to a file instead of Body(); nullptr otherwise.
  virtual SpillFile* BodyFile() const { return nullptr; }
  // Removes the form's temporary files; the request is over.
  void Cleanup();
  // HTTP minor version: 1 for HTTP/1.1, 0 for HTTP/1.0.
  int minorVersion = 1;

 private:
  const std::vector<std::pair<std::string, std::string>>& queries() const;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_;
  std::optional<MultipartForm> form_;
  std::optional<std::string> formError_;
  bool cleaned_ = false;
  std::uint64_t maxMultipartMemory_ = 8u << 20;
  const std::string* tempDir_ = nullptr;
};

// The answer a handler chain built, kept apart from any wire format.
class ContextBase : public Context {
 public:
  explicit ContextBase(RequestBase& req) : req_(req) {}
  ~ContextBase() override;
  ContextBase(const ContextBase&) = delete;
  ContextBase& operator=(const ContextBase&) = delete;

  Request& Req() override { return req_; }
  void Status(int code) override;
  void SetHeader(std::string_view name, std::string_view value) override;
  void Data(int status, std::string_view contentType, std::string body) override;
  void AbortWithStatus(int status) override;
  void File(int status, std::string_view contentType, const std::string& path) override;
  void Stream(int status, std::string_view contentType, std::optional<std::uint64_t> size,
              BodySource source) override;
  bool Written() const override { return written_; }
  bool UpgradeWebSocket(WebSocketHandlers handlers) override;
  int StatusCode() const override { return status_; }

  int status() const { return status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  std::string& body() { return body_; }
  // An open descriptor of the file to send (-1 when none); the caller takes ownership.
  int TakeFile(std::uint64_t& size);
  bool HasFile() const { return fileFd_ >= 0; }
  std::optional<StreamedBody>& stream() { return stream_; }
  std::optional<WebSocketHandlers>& upgrade() { return upgrade_; }

 private:
  RequestBase& req_;
  int status_ = 200;
  bool written_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  int fileFd_ = -1;
  std::uint64_t fileSize_ = 0;
  std::optional<StreamedBody> stream_;
  std::optional<WebSocketHandlers> upgrade_;
};

// A unit of work for the pool; owns its data so nothing is copied on the way. Run receives the
// task's own ownership (`self` is this) so it can hand itself on instead of being destroyed.
class Task {
 public:
  virtual ~Task() = default;
  virtual void Run(std::unique_ptr<Task> self) noexcept = 0;
};

// Fixed threads taking tasks from one queue. The queue needs no bound of its own: every
// connection has at most one request in a handler at a time. An idle worker waits on its own
// semaphore and gets a task handed over directly, the most recently idle one first: it is
// likely still spinning and takes the task without a futex wake-up.
class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  void Start();
  void Submit(std::unique_ptr<Task> t);
  void Submit(std::function<void()> f);
  // Discards queued tasks, waits for running ones and joins the threads.
  void Stop();
  // Tasks waiting for a worker.
  std::size_t QueueLength();

 private:
  struct Worker {
    enum : int { kIdle, kHanded, kStop };
    std::atomic<int> state{kIdle};  // waited on; notify costs nothing when nobody sleeps
    std::unique_ptr<Task> task;     // written before state becomes kHanded
    std::thread thread;
  };
  void loop(Worker& w);
  int threads_;
  int maxSpinners_;
  std::mutex mu_;
  std::deque<std::unique_ptr<Task>> queue_;
  std::vector<Worker*> idle_;
  std::vector<std::unique_ptr<Worker>> workers_;
  bool stop_ = false;
  std::atomic<int> spinners_{0};
};

// Runs functions on the pool one after another, in the order they were posted.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  explicit SerialQueue(WorkerPool& pool) : pool_(pool) {}
  void Post(std::function<void()> f);
  std::size_t Pending() const { return pending_.load(std::memory_order_relaxed); }

 private:
  void drain();
  WorkerPool& pool_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
  std::atomic<std::size_t> pending_{0};
};

}  // namespace base::http::detail
