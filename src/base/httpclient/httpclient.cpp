/*
 * Sends HTTP requests through libcurl and returns each outcome as a value, with transport errors
 * reported as text in Body. Send checks the URL and headers first, then runs a blocking transfer
 * on a fresh easy handle attached to the process-wide share. During the transfer, libcurl feeds
 * the header and body callbacks, which fill an Exchange on Send's stack; its contents are moved
 * into the ResponseWrapper on success. BodyToMap is a separate later step that reads Body as a
 * JSON object.
 */
#include "base/httpclient/httpclient.hpp"

#include <curl/curl.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <climits>
#include <memory>
#include <mutex>

namespace base::httpclient {

namespace {

// The process-wide client: one libcurl initialisation and a share of DNS results, connections
// and TLS sessions, so requests reuse connections the way a shared client would. Torn down at
// exit, after the console's parts (whose threads make the requests) are gone.
class SharedClient {
 public:
  // The function-local static is built once even when threads race here, so global initialisation
  // is done before the first easy handle exists.
  static SharedClient& Get() {
    static SharedClient c;
    return c;
  }
  ~SharedClient() {
    // The share goes first: releasing its cached connections and sessions still needs an
    // initialised libcurl.
    if (share_) curl_share_cleanup(share_);
    curl_global_cleanup();
  }
  SharedClient(const SharedClient&) = delete;
  SharedClient& operator=(const SharedClient&) = delete;
  CURLSH* Share() const { return share_; }

 private:
  SharedClient() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    // Without a share the client still works; Send then skips CURLOPT_SHARE and each request
    // stands alone.
    if (share_ == nullptr) return;
    // This pointer comes back as the last argument of Lock and Unlock, which is how the static
    // callbacks reach locks_.
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedClient*>(self)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedClient*>(self)->locks_[Index(data)].unlock();
  }
  // Lock and Unlock both map through here, so an out-of-range kind falls back to slot 0 in both
  // and the pair still matches.
  static std::size_t Index(curl_lock_data d) {
    const auto i = static_cast<std::size_t>(d);
    return i < kLocks ? i : 0;
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  std::array<std::mutex, kLocks> locks_;
  CURLSH* share_ = nullptr;
};

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Strips spaces and tabs at both ends: for "  a b " b is 2 and e is 4, so 3 characters remain, "a
// b". A blank input gives an empty string.
std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

bool IsTokenChar(char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kExtra.find(c) != std::string_view::npos;
}
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}
// CR or LF would end the header line early and start another one; NUL would cut the value short,
// as the line is passed on as a C string.
bool IsValidHeaderValue(std::string_view v) {
  for (char c : v)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// What the header callback collects. Only the headers of the final answer count: a redirect or
// an interim (1xx) answer starts over.
struct Exchange {
  std::string body;
  // Keyed by canonical name; repeated headers keep all their values in order of arrival.
  std::map<std::string, std::vector<std::string>> header;
  int status = 0;
  bool hasLocation = false;
  bool headersDone = false;  // the final answer's headers are complete; what fails now is the body
};

// Returning anything but the full byte count makes libcurl abort the transfer, which is also why
// OnHeader returns it even for lines it skips.
std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* ud) {
  static_cast<Exchange*>(ud)->body.append(data, size * n);
  return size * n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* ud) {
  auto* ex = static_cast<Exchange*>(ud);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ex->header.clear();
    ex->hasLocation = false;
    ex->headersDone = false;
    ex->status = 0;
    const auto sp = line.find(' ');
    // For "HTTP/1.1 200 OK" the space is at 8 and the three characters from 9 give 200.
    if (sp != std::string_view::npos) ex->status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  if (line.empty()) {
    const bool interim = ex->status >= 100 && ex->status < 200;
    // A 302 with Location is not final because another answer should follow; a 304, or a 302
    // without Location, is. If the redirect limit is hit, headersDone therefore stays false.
    const bool redirect = ex->status >= 300 && ex->status < 400 && ex->hasLocation;
    if (!interim && !redirect) ex->headersDone = true;
    return size * n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !ex->header.empty()) {
    return size * n;  // obsolete line folding: ignored
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name = CanonicalHeaderKey(Trim(line.substr(0, colon)));
  if (name == "Location") ex->hasLocation = true;
  ex->header[name].push_back(Trim(line.substr(colon + 1)));
  return size * n;
}

ResponseWrapper Failure(std::string_view prefix, std::string_view text) {
  ResponseWrapper r;
  r.Body = std::string(prefix) + std::string(text);
  return r;
}

constexpr std::string_view kBuildFailed = "创建HTTP请求错误-";
constexpr std::string_view kSendFailed = "执行HTTP请求错误-";
constexpr std::string_view kReadFailed = "读取HTTP请求返回值失败-";

}  // namespace

// Upper-cases the first letter and each one after a hyphen and lower-cases the rest, ASCII only:
// "x-request-ID" becomes "X-Request-Id".
std::string CanonicalHeaderKey(const std::string& name) {
  std::string out = name;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// A JSON null gives an empty map with no decoding error. With an unsuccessful status, Map keeps
// the parsed object and Error holds the raw body. The text from Failure is not JSON, so here it
// yields a parse error; the original reason stays in Body.
BodyMap ResponseWrapper::BodyToMap() const {
  BodyMap out;
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(Body, ec);
  if (ec) {
    out.Error = "invalid JSON: " + ec.message();
    return out;
  }
  if (v.is_object()) {
    out.Map = std::move(v.get_object());
  } else if (!v.is_null()) {
    out.Error = std::string("cannot decode JSON ") + boost::json::to_string(v.kind()).data() + " as an object";
    return out;
  }
  if (!IsSuccess()) out.Error = Body;
  return out;
}

ResponseWrapper RequestWrapper::Get() {
  method_ = "GET";
  body_.reset();
  return Send();
}

ResponseWrapper RequestWrapper::Send() {
  // Build the request.
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return Failure(kBuildFailed, "out of memory");
  // With no flags set, a URL without a scheme, such as "example.com/x", is refused instead of
  // guessed at.
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, url_.c_str(), 0); rc != CURLUE_OK)
    return Failure(kBuildFailed, std::string("parse \"") + url_ + "\": " + curl_url_strerror(rc));

  std::string userAgent = kUserAgent;
  std::map<std::string, std::string> headers;  // canonical name -> value; later names replace
  for (const auto& [name, value] : header_) {
    if (!IsToken(name)) return Failure(kBuildFailed, "invalid header field name \"" + name + "\"");
    if (!IsValidHeaderValue(value)) return Failure(kBuildFailed, "invalid header field value for \"" + name + "\"");
    std::string key = CanonicalHeaderKey(name);
    if (key == "User-Agent") {
      userAgent = value;
    } else {
      headers[key] = value;
    }
  }
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& [name, value] : headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return Failure(kBuildFailed, "out of memory");
    // Append returns the head of the list, the same pointer once the list is non-empty, so
    // ownership is released before reset; otherwise reset would free the list just extended. On
    // failure the old list is untouched and still owned here.
    list.release();
    list.reset(next);
  }

  SharedClient& client = SharedClient::Get();
  // Declared after url and list so that it is destroyed before them: the handle refers to both
  // without copying.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Failure(kBuildFailed, "cannot create a client handle");
  CURL* h = easy.get();
  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  // Keeps libcurl from using signals for timeouts, which would be unsafe with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same schemes, so an answer pointing at a file: URL fails.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  if (client.Share() != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, client.Share());
  if (timeout_ > 0) {
    // Seconds to milliseconds, 30 becoming 30000, capped at LONG_MAX instead of overflowing. Zero
    // or less sets no limit.
    const long ms = timeout_ > LONG_MAX / 1000 ? LONG_MAX : timeout_ * 1000;
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  }
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent.c_str());
  if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // The buffer holds the more specific message but may stay empty, hence the generic fallback.
    const std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return Failure(ex.headersDone ? kReadFailed : kSendFailed, text);
  }
  // A 404 or 500 also arrives here, since libcurl counts it as a completed transfer; callers must
  // check the status.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ResponseWrapper r;
  r.StatusCode = static_cast<int>(status);
  r.Body = std::move(ex.body);
  r.Header = std::move(ex.header);
  return r;
}

}  // namespace base::httpclient
