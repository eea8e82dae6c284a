#pragma once
// Reading a YAML file into a record.
#include <stdexcept>
#include <string>

namespace YAML {
class Node;
}

namespace base::utils {

// Raised by a record's decoder for a value of the wrong type or shape; the text says where.
class YmlDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by LoadYml. For a file that cannot be read the text is the system's error text as it
// stands; for one that cannot be decoded it is "无法解析 [path] -- " + the decoder's text.
class YmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the whole file at `path` and hands the parsed document to `decode`.
void LoadYmlNode(const std::string& path, void (*decode)(const YAML::Node&, void*), void* out);

// Reads `path` and decodes it into `out` through `YmlDecode(const YAML::Node&, T&)`.
template <class T>
void LoadYml(const std::string& path, T& out) {
  LoadYmlNode(
      path, [](const YAML::Node& n, void* p) { YmlDecode(n, *static_cast<T*>(p)); }, &out);
}

}  // namespace base::utils
