// Static directories and files. A request may only reach regular files under the root: `..`,
// encoded separators and NUL are refused outright, and the resolved path (symlinks followed)
// must still lie under the resolved root.
#include <sys/stat.h>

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

// Answers with the file, or 304 when the browser already holds this version. "no-cache" makes
// the browser ask every time (a 304 costs little): without it, it may keep using a page it guessed
// to be fresh for a tenth of the page's age, and a console upgraded on the server would not show.
void SendFile(Context& c, const std::string& path, std::string_view nameForType, const struct stat& st) {
  std::string modified = HttpDate(st.st_mtime);
  c.SetHeader("Last-Modified", modified);
  c.SetHeader("Cache-Control", "no-cache");
  if (c.Req().Header("If-Modified-Since") == modified) {
    c.AbortWithStatus(304);
    return;
  }
  c.File(200, MimeTypeByExtension(nameForType), path);
}

// The file under `root` that the raw URL remainder names, or nullopt.
std::optional<std::string> Resolve(const std::string& root, std::string_view rawRest, std::string& lastName,
                                   struct stat& st) {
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
  std::optional<std::string> real = RealPath(*realRoot + rel);
  if (!real || !Within(*real, *realRoot) || ::stat(real->c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) {
    // No listings: a directory is served only through its index page.
    real = RealPath(*real + "/index.html");
    if (!real || !Within(*real, *realRoot) || ::stat(real->c_str(), &st) != 0) return std::nullopt;
    lastName = "index.html";
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return real;
}

}  // namespace

Handler MakeStaticDirHandler(Engine* engine, std::string prefix, std::string root) {
  return [engine, prefix = std::move(prefix), root = std::move(root)](Context& c) {
    std::string_view path = c.Req().Path();
    std::string_view rawRest = path.size() >= prefix.size() ? path.substr(prefix.size()) : std::string_view();
    std::string name;
    struct stat st {};
    std::optional<std::string> file = Resolve(root, rawRest, name, st);
    if (!file) {
      RunNoRoute(*engine, c);
      return;
    }
    SendFile(c, *file, name, st);
  };
}

Handler MakeStaticFileHandler(Engine* engine, std::string filepath) {
  return [engine, filepath = std::move(filepath)](Context& c) {
    struct stat st {};
    if (::stat(filepath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      RunNoRoute(*engine, c);
      return;
    }
    SendFile(c, filepath, filepath, st);
  };
}

}  // namespace base::http::detail
