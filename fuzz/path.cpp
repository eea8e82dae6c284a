// The path rule of the machine files feature: the lexical normal form, the "inside the entry"
// check and the pieces the link-resolving check joins. Input: root, "\0", path[, "\0", name].
#include <string>

#include "fuzz_util.hpp"
#include "server/machine/machine_file_path.hpp"

namespace fp = server::machine::filepath;

namespace {

// What a normal form may not hold.
void CheckNormal(const std::string& c, std::string_view from) {
  fuzz::Check(!c.empty(), "empty normal form", from);
  fuzz::Check(c.find("//") == std::string::npos, "doubled slash", c);
  fuzz::Check(c == "/" || c.back() != '/', "trailing slash", c);
  std::string padded = "/" + c + "/";
  fuzz::Check(padded.find("/./") == std::string::npos || c == ".", "dot segment", c);
  if (!c.empty() && c.front() == '/') fuzz::Check(padded.find("/../") == std::string::npos, "dot-dot in an absolute path", c);
  fuzz::Check(fp::Clean(c) == c, "normal form not stable", c);
  fuzz::Check((c.front() == '/') == (!from.empty() && from.front() == '/'), "absoluteness changed", from);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto parts = fuzz::SplitN(fuzz::AsText(data, size), '\0', 3);
  const std::string root = fp::Clean(parts[0]);
  CheckNormal(root, parts[0]);
  if (parts.size() < 2) return 0;
  const std::string path = fp::Clean(parts[1]);
  CheckNormal(path, parts[1]);
  (void)fp::PathProblem(parts[1]);

  if (fp::Within(root, path)) {
    fuzz::Check(root.front() == '/' || root == path || path.front() != '/', "relative root holds an absolute path", path);
    if (root != "/" && root != path) {
      fuzz::Check(path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/',
                  "inside without the root as prefix", path);
    }
  }
  if (root.front() == '/') {
    fuzz::Check(fp::Within(root, root), "root not inside itself", root);
    // However a request climbs, its normal form below the root stays inside.
    fuzz::Check(fp::Within(root, fp::Clean(root + "/" + std::string(parts[1]))) ||
                    std::string(parts[1]).find("..") != std::string::npos,
                "a path below the root left it", parts[1]);
  }
  // The link-resolving check rebuilds a path from its directory and last element.
  if (path.front() == '/' && path != "/") {
    fuzz::Check(fp::Join(fp::Parent(path), fp::LastElement(path)) == path, "parent + name is not the path", path);
    fuzz::Check(fp::Within(fp::Parent(path), path), "path not inside its parent", path);
  }
  if (parts.size() == 3) {
    std::string why;
    if (auto name = fp::UploadName(parts[2], why)) {
      fuzz::Check(!name->empty() && *name != "." && *name != ".." && name->find('/') == std::string::npos,
                  "upload name is not one element", *name);
      if (root.front() == '/') {
        fuzz::Check(fp::Within(root, fp::Clean(fp::Join(root, *name))), "upload left its directory", *name);
      }
    } else {
      fuzz::Check(!why.empty(), "refused upload name without a reason", parts[2]);
    }
  }
  return 0;
}
