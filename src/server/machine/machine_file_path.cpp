/*
 * Works on path texts alone and touches no file system, so symbolic links are unknown to it. The
 * file service passes an entry's path and the requested one through Clean, compares them with
 * Within, and does so again once the machine has resolved the links. Within compares characters
 * and understands no "..", so both of its arguments must be in normal form first.
 */
#include "server/machine/machine_file_path.hpp"

#include <vector>

#include <fmt/format.h>

#include "base/utils/strings.hpp"

namespace server::machine::filepath {

std::string Clean(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." already kept at the back cannot be cancelled by another: "a/../../b" gives "../b",
      // and "../.." stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);  // a relative path keeps what it cannot resolve
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

bool Within(std::string_view root, std::string_view path) {
  // The root needs its own case: the test below would look for a second "/" at index 1 and refuse
  // "/etc".
  if (root == "/") return !path.empty() && path.front() == '/';
  if (path == root) return true;
  // The "/" after the prefix keeps siblings out: root "/home/app" refuses "/home/application",
  // whose next character is "l".
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

std::string_view LastElement(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string Parent(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::optional<std::string> PathProblem(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::string("路径含有空字符");
  if (path.size() > kMaxPathBytes)
    return fmt::format("路径过长（超过 {} 字节）", static_cast<int>(kMaxPathBytes));
  return std::nullopt;
}

std::optional<std::string> UploadName(std::string_view sent, std::string& why) {
  std::string_view name = LastElement(sent);
  if (name.empty()) {
    why = "文件名为空";
    return std::nullopt;
  }
  if (name == "." || name == "..") {
    why = fmt::format("文件名不能是 {}", name);
    return std::nullopt;
  }
  for (char ch : name) {
    // Where char is signed, UTF-8 bytes from 0x80 up would compare below 0x20 and pass for control
    // characters.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      why = "文件名含有控制字符";
      return std::nullopt;
    }
  }
  if (!base::utils::ValidUtf8(name)) {
    why = "文件名不是有效的 UTF-8 文本";
    return std::nullopt;
  }
  if (name.size() > kMaxNameBytes) {
    why = fmt::format("文件名过长（超过 {} 字节）", static_cast<int>(kMaxNameBytes));
    return std::nullopt;
  }
  return std::string(name);
}

}  // namespace server::machine::filepath
