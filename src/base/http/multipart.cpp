// multipart/form-data over a body held in memory or mapped from its spill file. File parts stay in
// memory while the form's budget lasts; later ones go to temporary files so a large upload is not
// held twice.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "base/http/internal.hpp"

namespace base::http::detail {

namespace {

// Turns a multipart/form-data body into values and files, and provides the storage beneath it.
// RequestBody::Append collects the body in a string and moves it to an unnamed SpillFile once it
// outgrows a threshold; SpillFile::View maps that file so it can be read as one string_view.
// ParseMultipart walks such a view from delimiter to delimiter with a single cursor, pos, keeping
// each file in memory or writing it to a named temporary file. SpillGuard removes those named
// files when parsing throws; after success that takes a call to RemoveTempFiles.
constexpr std::size_t kMaxPartHeader = 16 * 1024;
// Counts skipped parts too: the 10,000th is accepted and the next one throws.
constexpr std::size_t kMaxParts = 10000;

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("multipart: " + what); }

// "type; a=b; c=\"d\"" -> type and parameters (names lower-cased).
struct HeaderValue {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  // The pointer refers into params, so it lives only as long as this HeaderValue. A repeated name
  // yields its first value.
  const std::string* Get(std::string_view name) const {
    for (const auto& [k, v] : params)
      if (k == name) return &v;
    return nullptr;
  }
};

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Form-Data; name="a;b"; x gives type form-data and the single parameter name with value a;b: a
// quoted value may contain ';', and a piece without '=' is dropped.
HeaderValue ParseHeaderValue(std::string_view v) {
  HeaderValue out;
  std::size_t semi = v.find(';');
  out.type = ToLower(TrimSpace(v.substr(0, semi)));
  std::size_t i = semi == std::string_view::npos ? v.size() : semi + 1;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ';')) ++i;
    std::size_t eq = v.find_first_of("=;", i);
    if (eq == std::string_view::npos || v[eq] == ';') {
      i = eq == std::string_view::npos ? v.size() : eq + 1;
      continue;
    }
    std::string name = ToLower(TrimSpace(v.substr(i, eq - i)));
    i = eq + 1;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i++];
      }
      if (i >= v.size()) Fail("unterminated quoted parameter in \"" + std::string(v) + "\"");
      ++i;
    } else {
      std::size_t end = v.find(';', i);
      value = std::string(TrimSpace(v.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end == std::string_view::npos ? v.size() : end;
    }
    if (!name.empty()) out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// filename*=UTF-8''%E4%B8%AD.txt
std::optional<std::string> ExtendedValue(const std::string& v) {
  std::size_t q1 = v.find('\'');
  if (q1 == std::string::npos) return std::nullopt;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string::npos) return std::nullopt;
  std::string charset = ToLower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return PercentDecode(std::string_view(v).substr(q2 + 1));
}

// Removes the temporary files written so far unless the form is handed over.
struct SpillGuard {
  MultipartForm& form;
  bool armed = true;
  ~SpillGuard() {
    if (armed) RemoveTempFiles(form);
  }
};

std::string SpillToTempFile(std::string_view content, const std::string& tempDir) {
  std::string path = TempDir(tempDir);
  if (path.back() != '/') path += '/';
  path += "quillon-upload-XXXXXX";
  // mkostemp replaces the X characters in path itself, so path then holds the real name that is
  // returned.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);  // creates the file with mode 0600, O_EXCL
  if (fd < 0) Fail(std::string("cannot create temporary file: ") + std::strerror(errno));
  const char* p = content.data();
  std::size_t left = content.size();
  // write may take only part of the bytes, so the loop goes on from where it stopped. EINTR is
  // retried; a write of 0 bytes counts as a failure.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      Fail(std::string("cannot write temporary file: ") + std::strerror(err));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result also decides whether the
  // file is kept.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    Fail(std::string("cannot write temporary file: ") + std::strerror(err));
  }
  return path;
}

}  // namespace

std::string TempDir(const std::string& configured) {
  if (!configured.empty()) return configured;
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. The result is therefore never empty, which the callers'
  // path.back() depends on.
  return (dir && *dir) ? dir : "/tmp";
}

// Returns null and sets err on failure. The name is unlinked right after creation, so the file
// lives only through its descriptor and mapping, and its space is freed even if the process dies.
std::unique_ptr<SpillFile> SpillFile::Create(const std::string& dir, int& err) {
  std::string path = TempDir(dir);
  if (path.back() != '/') path += '/';
  path += "quillon-body-XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return nullptr;
  }
  ::unlink(path.c_str());
  return std::unique_ptr<SpillFile>(new SpillFile(fd));
}

SpillFile::~SpillFile() {
  if (map_) ::munmap(map_, mapped_);
  ::close(fd_);
}

int SpillFile::Append(const char* p, std::size_t n) {
  if (map_) return EBADF;  // read-only once viewed
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return w < 0 ? errno : ENOSPC;
    p += w;
    n -= static_cast<std::size_t>(w);
    size_ += static_cast<std::uint64_t>(w);
  }
  return 0;
}

std::string_view SpillFile::View() {
  // mmap rejects a length of 0, so an empty file gets an empty view and no mapping.
  if (size_ == 0) return {};
  if (!map_) {
    void* m = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (m == MAP_FAILED) throw std::runtime_error(std::string("cannot read the request body: ") + std::strerror(errno));
    map_ = m;
    mapped_ = size_;
  }
  return {static_cast<const char*>(map_), mapped_};
}

int RequestBody::Append(const char* p, std::size_t n) {
  // A storage error sticks: every later call returns it, so a body with a gap is never continued.
  if (spillError) return spillError;
  // With spillAbove at 100 and 60 bytes held, 40 more stay in memory, while 41 move everything to
  // the file. A spillAbove of 0 turns spilling off.
  if (!file && spillAbove > 0 && data.size() + n > spillAbove) {
    int err = 0;
    file = SpillFile::Create(spillDir ? *spillDir : std::string(), err);
    if (!file) return spillError = err;
    if ((err = file->Append(data.data(), data.size())) != 0) return spillError = err;
    // Swapping with a temporary frees the buffer, which clear() would keep allocated; the file has
    // taken the bytes by now.
    std::string().swap(data);
  }
  if (file) {
    int err = file->Append(p, n);
    if (err) spillError = err;
    return err;
  }
  data.append(p, n);
  return 0;
}

void RemoveTempFiles(const MultipartForm& form) {
  for (const auto& f : form.files)
    if (!f.tempPath.empty()) ::unlink(f.tempPath.c_str());
}

MultipartForm ParseMultipart(std::string_view contentType, std::string_view body, std::uint64_t maxMemory,
                             const std::string& tempDir) {
  HeaderValue ct = ParseHeaderValue(contentType);
  if (ct.type != "multipart/form-data") throw std::runtime_error("request Content-Type isn't multipart/form-data");
  const std::string* boundary = ct.Get("boundary");
  if (!boundary || boundary->empty()) Fail("no boundary parameter in Content-Type");
  if (boundary->size() > 200) Fail("boundary parameter too long");

  const std::string delimiter = "\r\n--" + *boundary;
  const std::string_view dash = std::string_view(delimiter).substr(2);
  std::boyer_moore_horspool_searcher search(delimiter.begin(), delimiter.end());
  // A delimiter is followed by "--", padding or CRLF; "\r\n--boundaryX" is still content.
  auto find = [&](std::size_t from) -> std::size_t {
    while (true) {
      auto it = std::search(body.begin() + static_cast<std::ptrdiff_t>(from), body.end(), search);
      if (it == body.end()) return std::string_view::npos;
      std::size_t at = static_cast<std::size_t>(it - body.begin());
      std::size_t after = at + delimiter.size();
      // The NUL test is needed because strchr also matches the zero that ends its set. A delimiter
      // at the very end of the body passes here and fails at the boundary line check.
      if (after >= body.size() || (body[after] != '\0' && std::strchr("-\r \t", body[after]))) return at;
      from = at + 1;
    }
  };

  // The first delimiter may follow a preamble.
  std::size_t pos;
  if (body.substr(0, dash.size()) == dash) {
    pos = dash.size();
  } else {
    std::size_t at = find(0);
    if (at == std::string_view::npos) Fail("body does not contain the boundary from Content-Type");
    pos = at + delimiter.size();
  }

  MultipartForm form;
  // Declared after form so that it is destroyed first, while form.files still exists.
  SpillGuard guard{form};
  std::uint64_t budget = maxMemory;
  std::size_t parts = 0;
  while (true) {
    if (body.substr(pos, 2) == "--") break;  // closing delimiter
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") Fail("malformed boundary line");
    pos += 2;
    if (++parts > kMaxParts) Fail("too many parts");

    // Part headers end at an empty line.
    std::size_t headersEnd;
    // A part without headers: searching for the double CRLF would run on into its content.
    if (body.substr(pos, 2) == "\r\n") {
      headersEnd = pos;
    } else {
      headersEnd = body.find("\r\n\r\n", pos);
      if (headersEnd == std::string_view::npos || headersEnd - pos > kMaxPartHeader) {
        if (headersEnd == std::string_view::npos && body.size() - pos <= kMaxPartHeader)
          Fail("unexpected end of body in part headers");
        Fail("part header too large");
      }
      // Both branches now leave headersEnd at the empty line's own CRLF. For "A: b", two CRLFs and
      // "xy" at pos 0, the search gives 4, headersEnd becomes 6 and the content starts at 8.
      headersEnd += 2;
    }
    std::string_view headerBlock = body.substr(pos, headersEnd - pos);
    std::size_t contentStart = headersEnd + 2;

    std::optional<HeaderValue> disposition;
    std::string partType;
    while (!headerBlock.empty()) {
      std::size_t eol = headerBlock.find("\r\n");
      std::string_view line = headerBlock.substr(0, eol);
      headerBlock.remove_prefix(eol == std::string_view::npos ? headerBlock.size() : eol + 2);
      if (line.empty()) continue;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) Fail("malformed part header \"" + std::string(line) + "\"");
      std::string name = ToLower(TrimSpace(line.substr(0, colon)));
      std::string_view value = TrimSpace(line.substr(colon + 1));
      if (name == "content-disposition") {
        disposition = ParseHeaderValue(value);
      } else if (name == "content-type") {
        partType = std::string(value);
      }
    }

    if (contentStart > body.size()) Fail("unexpected end of body: missing closing boundary");
    std::size_t end = find(contentStart);
    if (end == std::string_view::npos) Fail("unexpected end of body: missing closing boundary");
    std::string_view content = body.substr(contentStart, end - contentStart);
    pos = end + delimiter.size();

    // pos already points past this part, so one that is not named form data can simply be skipped.
    if (!disposition || disposition->type != "form-data") continue;
    const std::string* fieldName = disposition->Get("name");
    if (!fieldName || fieldName->empty()) continue;
    std::optional<std::string> filename;
    // The extended name wins; the plain one is used when filename* is absent, lacks its two quotes
    // or names another charset.
    if (const std::string* ext = disposition->Get("filename*")) filename = ExtendedValue(*ext);
    if (!filename)
      if (const std::string* plain = disposition->Get("filename")) filename = *plain;

    if (!filename || filename->empty()) {
      form.values.emplace(*fieldName, std::string(content));
      continue;
    }
    FormFile file;
    file.field = *fieldName;
    file.filename = std::move(*filename);
    file.contentType = std::move(partType);
    file.size = content.size();
    // With a budget of 10, files of 6, 5 and 4 bytes go to memory, disk and memory: a file that
    // does not fit leaves the budget untouched for smaller ones.
    if (content.size() <= budget) {
      budget -= content.size();
      file.data = std::string(content);
    } else {
      file.tempPath = SpillToTempFile(content, tempDir);
    }
    form.files.push_back(std::move(file));
  }
  // From here on the caller owns the temporary files.
  guard.armed = false;
  return form;
}

}  // namespace base::http::detail
