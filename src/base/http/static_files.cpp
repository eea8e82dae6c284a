// Static directories and files. A request may only reach regular files under the root: `..`,
// encoded separators and NUL are refused outright, and the resolved path (symlinks followed)
// must still lie under the resolved root.
//
// A file X with a precompressed copy X.gz beside it (a regular file under the same root, not
// older than X) is answered with that copy and "Content-Encoding: gzip" when the request accepts
// gzip; every answer for such a file says "Vary: Accept-Encoding", so caches keep both forms.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "base/http/internal.hpp"

namespace base::http::detail {

namespace {

std::optional<std::string> RealPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

bool Within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

bool ContainsNoCase(std::string_view hay, std::string_view needle) {
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (EqualsNoCase(hay.substr(i, needle.size()), needle)) return true;
  return false;
}

// A qvalue in thousandths ("1", "0.5", "0.000"); -1 when malformed.
int QValue(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return -1;
  int q = (v[0] - '0') * 1000;
  if (v.size() == 1) return q;
  if (v[1] != '.' || v.size() > 5) return -1;
  int scale = 100;
  for (char ch : v.substr(2)) {
    if (ch < '0' || ch > '9') return -1;
    q += (ch - '0') * scale;
    scale /= 10;
  }
  return q > 1000 ? -1 : q;
}

// Whether an Accept-Encoding value takes gzip over the file as it is: gzip (x-gzip, or else "*")
// has q > 0 and no less than identity's (identity's own q, else that of "*"; unlisted, it states
// no preference). A malformed q counts as 0. Absent or empty: identity only.
bool AcceptsGzip(std::string_view header) {
  int gzip = -1, identity = -1, any = -1;
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view entry = header.substr(0, comma);
    header.remove_prefix(comma == std::string_view::npos ? header.size() : comma + 1);
    std::size_t semi = entry.find(';');
    std::string_view coding = TrimSpace(entry.substr(0, semi));
    if (coding.empty()) continue;
    int q = 1000;
    while (semi != std::string_view::npos) {
      entry.remove_prefix(semi + 1);
      semi = entry.find(';');
      std::string_view param = TrimSpace(entry.substr(0, semi));
      std::size_t eq = param.find('=');
      if (eq != std::string_view::npos && EqualsNoCase(TrimSpace(param.substr(0, eq)), "q"))
        q = std::max(0, QValue(TrimSpace(param.substr(eq + 1))));
    }
    if (EqualsNoCase(coding, "gzip") || EqualsNoCase(coding, "x-gzip")) {
      gzip = std::max(gzip, q);
    } else if (EqualsNoCase(coding, "identity")) {
      identity = q;
    } else if (coding == "*") {
      any = q;
    }
  }
  if (gzip < 0) gzip = any;
  if (identity < 0) identity = std::max(any, 0);
  return gzip > 0 && gzip >= identity;
}

bool NotOlder(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec > b.st_mtim.tv_sec
                                               : a.st_mtim.tv_nsec >= b.st_mtim.tv_nsec;
}

// A resolved file to answer with: its real path, its status and the real root it lies under.
struct Found {
  std::string path;
  std::string root;
  struct stat st {};
};

// The precompressed copy of `f`: `present` when its .gz is a regular file under the same root
// (symlinks followed), `path` set when that copy is also not older than the file.
struct Gzipped {
  bool present = false;
  std::optional<std::string> path;
};

Gzipped FindGzipped(const Found& f) {
  Gzipped out;
  std::optional<std::string> gz = RealPath(f.path + ".gz");
  struct stat st {};
  if (!gz || !Within(*gz, f.root) || ::stat(gz->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  out.present = true;
  if (NotOlder(st, f.st)) out.path = std::move(gz);
  return out;
}

// Answers with the file, or 304 when the browser already holds this version. "no-cache" makes
// the browser ask every time (a 304 costs little): without it, it may keep using a page it guessed
// to be fresh for a tenth of the page's age, and a console upgraded on the server would not show.
// Both forms of a precompressed file carry the file's own date, as they hold the same content.
// A Range request gets the file as it is, so that byte positions always count the file's bytes.
void SendFile(Context& c, const Found& f, std::string_view nameForType) {
  const Gzipped gz = FindGzipped(f);
  if (gz.present) c.SetHeader("Vary", "Accept-Encoding");
  std::string modified = HttpDate(f.st.st_mtime);
  c.SetHeader("Last-Modified", modified);
  c.SetHeader("Cache-Control", "no-cache");
  if (c.Req().Header("If-Modified-Since") == modified) {
    c.AbortWithStatus(304);
    return;
  }
  const std::string_view type = MimeTypeByExtension(nameForType);
  if (gz.path && c.Req().Header("Range").empty() && AcceptsGzip(c.Req().Header("Accept-Encoding"))) {
    c.SetHeader("Content-Encoding", "gzip");
    c.File(200, type, *gz.path);
    // Gone since it was found: File answered 404, which has no encoding.
    if (c.StatusCode() != 200) c.SetHeader("Content-Encoding", "");
    return;
  }
  c.File(200, type, f.path);
}

// The file under `root` that the raw URL remainder names, or nullopt.
std::optional<Found> Resolve(const std::string& root, std::string_view rawRest, std::string& lastName) {
  if (rawRest.find('\\') != std::string_view::npos || ContainsNoCase(rawRest, "%2f") ||
      ContainsNoCase(rawRest, "%5c") || ContainsNoCase(rawRest, "%00"))
    return std::nullopt;
  std::string decoded = PercentDecode(rawRest);
  if (decoded.find('\0') != std::string::npos) return std::nullopt;

  std::string rel;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return std::nullopt;
    rel += '/';
    rel += seg;
    lastName = std::string(seg);
  }

  std::optional<std::string> realRoot = RealPath(root);
  if (!realRoot) return std::nullopt;
  Found f;
  std::optional<std::string> real = RealPath(*realRoot + rel);
  if (!real || !Within(*real, *realRoot) || ::stat(real->c_str(), &f.st) != 0) return std::nullopt;
  if (S_ISDIR(f.st.st_mode)) {
    // No listings: a directory is served only through its index page.
    real = RealPath(*real + "/index.html");
    if (!real || !Within(*real, *realRoot) || ::stat(real->c_str(), &f.st) != 0) return std::nullopt;
    lastName = "index.html";
  }
  if (!S_ISREG(f.st.st_mode)) return std::nullopt;
  f.path = std::move(*real);
  f.root = std::move(*realRoot);
  return f;
}

}  // namespace

Handler MakeStaticDirHandler(Engine* engine, std::string prefix, std::string root) {
  return [engine, prefix = std::move(prefix), root = std::move(root)](Context& c) {
    std::string_view path = c.Req().Path();
    std::string_view rawRest = path.size() >= prefix.size() ? path.substr(prefix.size()) : std::string_view();
    std::string name;
    std::optional<Found> file = Resolve(root, rawRest, name);
    if (!file) {
      RunNoRoute(*engine, c);
      return;
    }
    SendFile(c, *file, name);
  };
}

// The file's own directory is its root: the copy beside it must lie there too.
Handler MakeStaticFileHandler(Engine* engine, std::string filepath) {
  return [engine, filepath = std::move(filepath)](Context& c) {
    Found f;
    std::optional<std::string> real = RealPath(filepath);
    if (!real || ::stat(real->c_str(), &f.st) != 0 || !S_ISREG(f.st.st_mode)) {
      RunNoRoute(*engine, c);
      return;
    }
    f.path = std::move(*real);
    f.root = f.path.substr(0, std::max<std::size_t>(f.path.rfind('/'), 1));
    SendFile(c, f, filepath);
  };
}

}  // namespace base::http::detail
