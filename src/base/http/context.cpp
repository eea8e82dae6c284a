// Request parsing helpers and the wire-independent request/answer state.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include <fmt/format.h>

#include "base/http/internal.hpp"
#include "base/logger/logger.hpp"

namespace base::http {

// Spilled content is read back in one go into a buffer of the recorded size. A missing or
// shortened temp file throws instead of returning partial data, so the file must still exist when
// this is called.
std::string FormFile::ReadAll() const {
  if (InMemory()) return data;
  std::ifstream in(tempPath, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read uploaded file " + filename + ": " + std::strerror(errno));
  std::string out;
  out.resize(size);
  in.read(out.data(), static_cast<std::streamsize>(size));
  if (static_cast<std::uint64_t>(in.gcount()) != size)
    throw std::runtime_error("cannot read uploaded file " + filename + ": short read");
  return out;
}

// The fallback drains the source on the calling thread and passes the result to Data. A null
// source gives an empty body, and one that ends before `size` is answered with what it delivered.
void Context::Stream(int status, std::string_view contentType, std::optional<std::uint64_t> size,
                     BodySource source) {
  std::string body;
  if (source) {
    char buf[16384];
    for (;;) {
      std::size_t want = sizeof buf;
      // The append below is clamped to `want`, so the body never outgrows `*size` and this
      // subtraction cannot wrap. With size 20000 the requests are 16384, then 3616, then 0, which
      // ends the loop.
      if (size) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *size - body.size()));
      if (want == 0) break;
      std::size_t n = source(buf, want);
      if (n == 0) break;
      body.append(buf, std::min(n, want));
    }
  }
  Data(status, contentType, std::move(body));
}

namespace detail {

// ---- streamed bodies ----------------------------------------------------------------------------

bool BodyPipe::Push(std::string chunk) {
  // A unique_lock rather than a lock_guard, because wake() may release it before calling the
  // waker.
  std::unique_lock lock(mu_);
  if (abandoned_) return false;
  // The limit is not enforced here: the producer asks WaitForRoom before each chunk, so the total
  // may pass limit_ by part of one chunk.
  bytes_ += chunk.size();
  chunks_.push_back(std::move(chunk));
  // This has to come last: once wake() has unlocked, the pipe's state may no longer be touched
  // here.
  wake(lock);
  return true;
}

// Chunks still queued are not lost: Pop hands them out first and reports End only when the queue
// is empty.
void BodyPipe::Finish() {
  std::unique_lock lock(mu_);
  finished_ = true;
  wake(lock);
}

// Unlike Finish, this takes effect ahead of queued chunks, because Pop tests failed_ first.
void BodyPipe::Fail() {
  std::unique_lock lock(mu_);
  failed_ = true;
  wake(lock);
}

bool BodyPipe::Abandoned() const {
  std::lock_guard lock(mu_);
  return abandoned_;
}

// The check and the storing of `resume` share one lock, so a Pop cannot drain the pipe between
// them and leave the producer waiting for a call that never comes. True means the caller must stop
// and will be resumed; an abandoned pipe returns false so that the producer goes on and notices
// the end.
bool BodyPipe::WaitForRoom(std::function<void()> resume) {
  std::lock_guard lock(mu_);
  if (abandoned_ || bytes_ < limit_) return false;
  resume_ = std::move(resume);
  return true;
}

// The consumer's side, which never blocks. Wait means the queue is empty but the body is not over;
// it also arms wanted_, so that the next Push, Finish or Fail calls the waker.
BodyPipe::Took BodyPipe::Pop(std::string& out) {
  std::function<void()> resume;
  Took took;
  {
    std::lock_guard lock(mu_);
    if (failed_) return Took::Failed;
    if (!chunks_.empty()) {
      out = std::move(chunks_.front());
      chunks_.pop_front();
      bytes_ -= out.size();
      // Resuming at half the limit instead of just below it gives the producer room for several
      // chunks per turn on a worker. With a limit of 1000 bytes it stays parked at 501 and is
      // resumed at 500.
      if (resume_ && bytes_ <= limit_ / 2) resume = std::move(resume_);
      took = Took::Data;
    } else if (finished_) {
      return Took::End;
    } else {
      wanted_ = true;
      return Took::Wait;
    }
  }
  // Called after the lock is released, since the resumed producer takes the same mutex.
  if (resume) resume();
  return took;
}

// Install the waker before Pop can return Wait: a wake that finds none is skipped, and setting one
// later does not make up for it.
void BodyPipe::SetWaker(std::function<void()> waker) {
  std::lock_guard lock(mu_);
  waker_ = std::move(waker);
}

// The consumer's way out when it will read no more. Later pushes are refused and the waker is
// dropped, though a wake() that has already copied it may still be calling it.
void BodyPipe::Abandon() {
  std::function<void()> resume;
  {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    chunks_.clear();
    bytes_ = 0;
    waker_ = nullptr;
    resume = std::move(resume_);
    resume_ = nullptr;
  }
  // The producer runs once more, sees the end and lets go of its source on a worker.
  if (resume) resume();
}

// Fires at most once per Wait returned by Pop, so a consumer that is busy with data is not called
// for every chunk. Expects the lock held and may return with it released.
void BodyPipe::wake(std::unique_lock<std::mutex>& lock) {
  if (!wanted_ || !waker_) return;
  wanted_ = false;
  // Copied, not moved, as later waits need it again. It runs unlocked so that it may call back
  // into the pipe.
  auto waker = waker_;
  lock.unlock();
  waker();
}

namespace {

// One streamed body's production, in slices on the worker pool.
class Producer : public std::enable_shared_from_this<Producer> {
 public:
  // The pool is held by reference and must outlive the producer, which may be resubmitted to it
  // long after ProduceBody returned.
  Producer(StreamedBody body, std::shared_ptr<BodyPipe> pipe, WorkerPool& pool)
      : body_(std::move(body)), pipe_(std::move(pipe)), pool_(pool) {}

  // Runs one slice: it reads and pushes until the source ends, the pipe is full or the consumer
  // has left. Progress lives in sent_ and body_, so a later call on another worker continues where
  // this one stopped.
  void Run() {
    constexpr std::size_t kChunk = 128 * 1024;
    try {
      for (;;) {
        if (pipe_->Abandoned()) return Done();
        // Full: leave the worker; the connection queues us again when it has taken half.
        if (pipe_->WaitForRoom([self = shared_from_this()] {
              // The captured pointer keeps the producer alive while it is parked and no worker
              // runs it. Another worker may enter Run as soon as the callback is stored, so the
              // parking call must return without touching any member.
              self->pool_.Submit([self] { self->Run(); });
            }))
          return;
        std::size_t want = kChunk;
        // sent_ never exceeds the announced size, so the subtraction cannot wrap. For 300000 bytes
        // the requests are 131072, 131072 and 37856, then 0.
        if (body_.size) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *body_.size - sent_));
        if (want == 0) break;  // a source that grew meanwhile is cut at the announced length
        std::string chunk(want, '\0');
        std::size_t n = body_.source(chunk.data(), want);
        if (n == 0) break;
        chunk.resize(std::min(n, want));
        sent_ += chunk.size();
        if (!pipe_->Push(std::move(chunk))) return Done();
      }
      // Too few bytes for the announced length cannot be reported as a normal end, because the
      // client would still be waiting for the rest. Without a size, any end of the source is a
      // proper one.
      if (body_.size && sent_ != *body_.size) {
        logger::Log().Error(fmt::format("http: streamed body ended after {} of {} bytes", sent_, *body_.size));
        pipe_->Fail();
      } else {
        pipe_->Finish();
      }
    } catch (const std::exception& e) {
      logger::Log().Error(fmt::format("http: streamed body failed after {} bytes: {}", sent_, e.what()));
      pipe_->Fail();
    } catch (...) {
      logger::Log().Error(fmt::format("http: streamed body failed after {} bytes", sent_));
      pipe_->Fail();
    }
    Done();
  }

 private:
  // Closing what the source reads may block: it goes here, on a worker.
  void Done() { body_.source = nullptr; }

  StreamedBody body_;
  std::shared_ptr<BodyPipe> pipe_;
  WorkerPool& pool_;
  std::uint64_t sent_ = 0;
};

}  // namespace

// The first slice runs on the calling thread, so the call returns when the body is complete, has
// failed or has filled the pipe. The producer must be owned by a shared_ptr, as Run uses
// shared_from_this.
void ProduceBody(StreamedBody body, std::shared_ptr<BodyPipe> pipe, WorkerPool& pool) {
  std::make_shared<Producer>(std::move(body), std::move(pipe), pool)->Run();
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool QueryCharAllowed(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating NUL of the list, so a zero byte has to be excluded
  // explicitly.
  return std::strchr("-._~!$&'()*+,;=:@/?", c) != nullptr && c != 0;
}

// Escapes what RFC 3986 does not allow in a query so that a sloppy client's query still parses.
std::string EscapeLoose(std::string_view q) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(q.size() + 16);
  for (std::size_t i = 0; i < q.size(); ++i) {
    auto c = static_cast<unsigned char>(q[i]);
    // Valid escapes are copied whole so they are not encoded twice; a stray percent sign becomes
    // %25. "a%20b" stays as it is, while "100%" becomes "100%25".
    if (c == '%' && i + 2 < q.size() && HexValue(q[i + 1]) >= 0 && HexValue(q[i + 2]) >= 0) {
      out += q.substr(i, 3);
      i += 2;
    } else if (c != '%' && QueryCharAllowed(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Folds ASCII letters only and ignores the locale, which suits header names and tokens; other
// bytes must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parameters after the semicolon are ignored, and structured types count too:
// "application/problem+json; charset=utf-8" is JSON. A bare "+json" with nothing before it is not.
bool IsJsonType(std::string_view contentType) {
  std::string_view type = TrimSpace(contentType.substr(0, contentType.find(';')));
  if (EqualsNoCase(type, "application/json")) return true;
  return type.size() > 5 && EqualsNoCase(type.substr(type.size() - 5), "+json");
}

bool IsMultipartType(std::string_view contentType) {
  return EqualsNoCase(TrimSpace(contentType.substr(0, contentType.find(';'))), "multipart/form-data");
}

// Compares whole list items, not substrings: "keep-alive, Upgrade" has the token "upgrade",
// "upgraded" has not.
bool HeaderHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    if (EqualsNoCase(TrimSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Malformed escapes stay as literal text, and a plus sign is not turned into a space. Decoding is
// a single pass, so "%2541" gives "%41", not "A".
std::string PercentDecode(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The strict counterpart of PercentDecode, for callers that must reject bad input: "%2" and "%zz"
// fail, while text without any percent sign passes.
bool ValidPercentEncoding(std::string_view s) {
  for (std::size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> ParseQueryString(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  if (query.empty()) return out;
  // Boost.URL 1.81 reads the last value up to a NUL byte, past the end of the view (into " HTTP/1.1"
  // of the request line): parse a copy, whose NUL sits right at its end.
  std::string owned(query);
  query = owned;
  // Declared outside the branch because `query`, and the params view built on it, point into this
  // string until the loop is done.
  std::string escaped;
  if (!boost::urls::parse_query(query)) {
    escaped = EscapeLoose(query);
    query = escaped;
  }
  boost::urls::encoding_opts opts;
  // Form encoding: "a+b" is read as "a b", and a literal plus must arrive as %2B.
  opts.space_as_plus = true;
  boost::urls::params_view params(query, opts);
  for (auto p : params) {
    // "a&&b" yields empty members between the separators; a browser never means them.
    if (p.key.empty() && !p.has_value) continue;
    out.emplace_back(std::move(p.key), p.has_value ? std::move(p.value) : std::string());
  }
  return out;
}

// Formats in UTC. strftime takes day and month names from the LC_TIME locale, so the English names
// HTTP requires depend on the default "C" locale.
std::string HttpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::size_t len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, len);
}

// Looks at the last extension of the last path segment only: "a.tar.gz" is gzip, and
// "conf.d/README" has no extension and gets the default type.
std::string_view MimeTypeByExtension(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"bmp", "image/bmp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"eot", "application/vnd.ms-fontobject"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"tar", "application/x-tar"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
  };
  std::size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::size_t dot = name.find_last_of('.');
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    std::string_view ext = name.substr(dot + 1);
    for (const auto& [e, type] : kTypes)
      if (EqualsNoCase(e, ext)) return type;
  }
  return "application/octet-stream";
}

// ---- RequestBase -------------------------------------------------------------------------------

RequestBase::~RequestBase() { Cleanup(); }

// Can be called early and again from the destructor: cleaned_ ensures the temp files are removed
// once. form_ stays set, but the paths of its spilled parts are then gone.
void RequestBase::Cleanup() {
  if (!form_ || cleaned_) return;
  cleaned_ = true;
  RemoveTempFiles(*form_);
}

// Parsed on first use and cached although the method is const. There is no lock, so the first call
// must not race with another.
const std::vector<std::pair<std::string, std::string>>& RequestBase::queries() const {
  if (!query_) {
    std::string_view target = Target();
    std::size_t q = target.find('?');
    query_ = ParseQueryString(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  }
  return *query_;
}

// The first match wins: for "a=1&a=2" this returns "1"; QueryAll gives both.
std::optional<std::string> RequestBase::Query(std::string_view name) const {
  for (const auto& [k, v] : queries())
    if (k == name) return v;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> RequestBase::QueryAll() const { return queries(); }

// Both outcomes are cached. After a failure, further calls throw the same text again without
// reparsing, always as std::runtime_error.
const MultipartForm& RequestBase::Form() {
  if (form_) return *form_;
  if (formError_) throw std::runtime_error(*formError_);
  try {
    SpillFile* file = BodyFile();
    // A body that was spilled to disk is parsed through the file's view, so it need not be copied
    // into a string first.
    std::string_view body = file ? file->View() : std::string_view(Body());
    form_ = ParseMultipart(Header("Content-Type"), body, maxMultipartMemory_, tempDir_ ? *tempDir_ : std::string());
  } catch (const std::exception& e) {
    formError_ = e.what();
    throw;
  }
  return *form_;
}

// ---- ContextBase -------------------------------------------------------------------------------

namespace {

bool TokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

// Closes only a file that nobody collected: TakeFile resets fileFd_ to -1.
ContextBase::~ContextBase() {
  if (fileFd_ >= 0) ::close(fileFd_);
}

void ContextBase::Status(int code) {
  if (!written_) status_ = code;
}

// A name with characters outside the HTTP token set is ignored silently. Line breaks are dropped
// from the value so that it cannot start a header of its own: "a\r\nX: 1" is stored as "aX: 1".
void ContextBase::SetHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return;
  for (char c : name)
    if (!TokenChar(static_cast<unsigned char>(c))) return;
  std::string clean;
  clean.reserve(value.size());
  for (char c : value)
    if (c != '\r' && c != '\n' && c != '\0') clean += c;
  // Each name has one entry, compared without case, so setting a header twice keeps only the last
  // value, under the spelling first used.
  for (auto it = headers_.begin(); it != headers_.end(); ++it) {
    if (EqualsNoCase(it->first, name)) {
      if (clean.empty()) {
        headers_.erase(it);
      } else {
        it->second = std::move(clean);
      }
      return;
    }
  }
  if (!clean.empty()) headers_.emplace_back(std::string(name), std::move(clean));
}

// The first answer fixes status and type; later calls only append. Data(200, …, "a") followed by
// Data(500, …, "b") answers 200 with "ab".
void ContextBase::Data(int status, std::string_view contentType, std::string body) {
  if (written_) {
    body_ += body;
    return;
  }
  status_ = status;
  if (!contentType.empty()) SetHeader("Content-Type", contentType);
  body_ = std::move(body);
  written_ = true;
}

void ContextBase::AbortWithStatus(int status) {
  // Must precede setting written_, after which Status does nothing. If an answer already exists
  // its status stays, but the chain is stopped all the same.
  Status(status);
  written_ = true;
  Abort();
}

void ContextBase::File(int status, std::string_view contentType, const std::string& path) {
  if (written_) return;
  written_ = true;
  // O_NONBLOCK: opening a FIFO must not hang the worker; regular files ignore it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  // The type is checked on the open descriptor, not the path, so the file tested is the one that
  // is sent even if the path is replaced meanwhile.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    // Assigned directly, since Status() ignores calls once written_ is set.
    status_ = 404;
    body_.clear();
    return;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  status_ = status;
  if (!contentType.empty()) SetHeader("Content-Type", contentType);
  if (fileFd_ >= 0) ::close(fileFd_);
  fileFd_ = fd;
  fileSize_ = static_cast<std::uint64_t>(st.st_size);
  body_.clear();
}

void ContextBase::Stream(int status, std::string_view contentType, std::optional<std::uint64_t> size,
                         BodySource source) {
  // A null source leaves the request unanswered, so a later call can still answer it.
  if (written_ || !source) return;
  written_ = true;
  status_ = status;
  if (!contentType.empty()) SetHeader("Content-Type", contentType);
  body_.clear();
  // Nothing is read yet; the source is only stored, and whatever it captured must stay valid after
  // the handler returns.
  stream_ = StreamedBody{std::move(source), size};
}

// The caller now owns the descriptor and must close it. Returns -1 when there is no file or it was
// already taken, so check that before using `size`.
int ContextBase::TakeFile(std::uint64_t& size) {
  int fd = fileFd_;
  fileFd_ = -1;
  size = fileSize_;
  return fd;
}

// The checks run in order and the first failure picks the message. On success the handlers are
// only stored and the status becomes 101.
bool ContextBase::UpgradeWebSocket(WebSocketHandlers handlers) {
  const Request& r = req_;
  const char* problem = nullptr;
  if (r.Method() != "GET" || req_.minorVersion < 1) {
    problem = "websocket: the client is not using the websocket protocol: handshake must be an HTTP/1.1 GET";
  } else if (!HeaderHasToken(r.Header("Connection"), "upgrade")) {
    problem = "websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
              "'Connection' header";
  } else if (!HeaderHasToken(r.Header("Upgrade"), "websocket")) {
    problem = "websocket: the client is not using the websocket protocol: 'websocket' token not found in "
              "'Upgrade' header";
  } else if (r.Header("Sec-WebSocket-Version") != "13") {
    problem = "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
  } else if (r.Header("Sec-WebSocket-Key").size() != 24) {
    problem = "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank";
  }
  if (problem) {
    // An answer given earlier is kept as it is, because Data would append the error text to it.
    if (!written_) {
      // Tells a client with another protocol version which one is supported, as RFC 6455 asks.
      if (r.Header("Sec-WebSocket-Version") != "13") SetHeader("Sec-WebSocket-Version", "13");
      Data(400, "text/plain; charset=utf-8", problem);
    }
    return false;
  }
  upgrade_ = std::move(handlers);
  status_ = 101;
  written_ = true;
  return true;
}

}  // namespace detail
}  // namespace base::http
