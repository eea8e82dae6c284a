#pragma once
// Helpers shared by the fuzz targets: splitting one input into parts, and a check that stops
// the run (abort, so libFuzzer keeps the input) when a property of the code under test fails.
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string_view AsText(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at the first `sep` into at most `n` pieces (the last takes the rest).
inline std::vector<std::string_view> SplitN(std::string_view s, char sep, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    auto p = s.find(sep);
    if (p == std::string_view::npos) break;
    out.push_back(s.substr(0, p));
    s.remove_prefix(p + 1);
  }
  out.push_back(s);
  return out;
}

[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  const char* text = detail.empty() ? "" : detail.data();  // an empty view may hold no pointer
  std::fprintf(stderr, "fuzz property failed: %s [%.*s]\n", what, static_cast<int>(detail.size()), text);
  std::abort();
}

inline void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

}  // namespace fuzz
