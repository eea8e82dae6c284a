#pragma once
// Redirects the shared logger into a temporary file for the life of the object, so a test can
// read what was logged.
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "base/global/global.hpp"

namespace quillon_test {

class LogCapture {
 public:
  LogCapture() : f_(std::tmpfile()) {
    if (!f_) throw std::runtime_error("tmpfile failed");
    base::global::Log().SetOutputFd(fileno(f_));
  }
  ~LogCapture() {
    base::global::Log().SetOutputFd(2);
    std::fclose(f_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = pread(fileno(f_), buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  std::FILE* f_;
};

}  // namespace quillon_test
