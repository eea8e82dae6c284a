#pragma once
// The whole content of a file, bytes as they are, and text cut into its lines.
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillon_test {

// What a file that cannot be opened reads as: nothing (a log not written yet, a process gone
// from /proc), or a failure of the test (an input the test cannot do without).
enum class IfMissing { Empty, Fail };

inline std::string ReadFile(const std::string& path, IfMissing missing = IfMissing::Empty) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (missing == IfMissing::Fail) throw std::runtime_error("cannot read " + path);
    return {};
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines of `text` without their ends ("a\nb\n" and "a\nb" both give two).
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace quillon_test
