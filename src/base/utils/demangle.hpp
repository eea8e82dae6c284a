#pragma once
// Readable C++ type and symbol names for log lines.
#include <cxxabi.h>

#include <cstdlib>
#include <string>

namespace base::utils {

// The demangled form of a mangled name; the name itself when it is not one.
inline std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : name;
  std::free(d);
  return out;
}

}  // namespace base::utils
