/*
 * Reads a YAML file fully into memory, parses it and hands the document to a decoder callback that
 * fills the caller's record. Read, parse and decode failures leave as YmlError, the last two with
 * the path in front.
 */
#include "base/utils/yml.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace base::utils {

namespace {

std::string ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw YmlError(std::strerror(errno));
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      throw YmlError(std::strerror(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

void LoadYmlNode(const std::string& path, void (*decode)(const YAML::Node&, void*), void* out) {
  std::string data = ReadWholeFile(path);
  auto fail = [&](const std::string& why) { return YmlError("无法解析 [" + path + "] -- " + why); };
  YAML::Node doc;
  try {
    doc.reset(YAML::Load(data));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) throw fail(e.msg);
    throw fail(fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
  try {
    decode(doc, out);
  } catch (const YmlDecodeError& e) {
    throw fail(e.what());
  } catch (const YAML::Exception& e) {
    throw fail(e.msg);
  }
}

}  // namespace base::utils
