/*
 * Turns log calls into single text lines and appends them to one descriptor, standard error until
 * another output is set. Calls from Logger and Entry meet in Write, which formats outside the lock
 * and then holds mu_ for the whole line. The same mutex guards fd_, ownsFd_ and path_, so the
 * output can be switched while other threads log.
 */
#include "base/logger/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace base::logger {

std::optional<Level> ParseLevel(std::string_view name) {
  std::string n(name);
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (n == "panic") return Level::Panic;
  if (n == "fatal") return Level::Fatal;
  if (n == "error") return Level::Error;
  if (n == "warn" || n == "warning") return Level::Warning;
  if (n == "info") return Level::Info;
  if (n == "debug") return Level::Debug;
  if (n == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Panic: return "PANIC";
    case Level::Fatal: return "FATAL";
    case Level::Error: return "ERROR";
    case Level::Warning: return "WARNING";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "UNKNOWN";
}

// For example "/src/quillon/base/x.cpp" gives "base/x.cpp". The result is a view into the
// argument, so it lives no longer than that text does.
std::string_view LogFormatter::ShortPath(std::string_view path) {
  constexpr std::string_view kMark = "quillon/";
  auto p = path.find(kMark);
  if (p == std::string_view::npos) return path;
  auto rest = path.substr(p + kMark.size());
  // Only the part up to a second occurrence remains.
  auto q = rest.find(kMark);
  return q == std::string_view::npos ? rest : rest.substr(0, q);
}

std::string LogFormatter::Format(Level level, const SourceLocation* caller,
                                 const std::vector<Field>& fields, std::string_view message,
                                 std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto secs = system_clock::to_time_t(now);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string line = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} [{}]", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, LevelName(level));
  if (caller) {
    line += fmt::format(" [{}:{}]", ShortPath(caller->file_name()), caller->line());
  }
  for (const auto& f : fields) {
    line += fmt::format(" [{}={}]", f.key, f.value);
  }
  line += " : ";
  line += message;
  line += '\n';
  return line;
}

Logger::Logger() = default;

Logger::~Logger() {
  if (ownsFd_) ::close(fd_);
}

// The file is opened before the lock is taken and before the old descriptor is closed, so a failed
// open throws with the previous output still in use.
void Logger::SetOutputFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error(std::strerror(errno));
  std::lock_guard lk(mu_);
  if (ownsFd_) ::close(fd_);
  fd_ = fd;
  ownsFd_ = true;
  path_ = path;
}

bool Logger::Reopen() {
  std::string path;
  {
    // Only the path is copied under the lock; the open that follows runs without it, so a slow
    // disk does not hold up writers. The price is the second check further down.
    std::lock_guard lk(mu_);
    if (!ownsFd_ || path_.empty()) return false;
    path = path_;
  }
  // Opened before the old one is let go: on failure the log stays where it was.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error(std::strerror(errno));
  std::lock_guard lk(mu_);
  if (!ownsFd_ || path_ != path) {  // the output changed meanwhile
    ::close(fd);
    return false;
  }
  ::close(fd_);
  fd_ = fd;
  return true;
}

// Clearing ownsFd_ keeps the destructor and later switches from closing the caller's descriptor,
// and makes Reopen return false.
void Logger::SetOutputFd(int fd) {
  std::lock_guard lk(mu_);
  if (ownsFd_) ::close(fd_);
  fd_ = fd;
  ownsFd_ = false;
  path_.clear();
}

void Logger::Write(Level level, const SourceLocation& loc, const std::vector<Field>& fields,
                   std::string_view msg) {
  if (Enabled(level)) {
    std::string line = LogFormatter::Format(level, &loc, fields, msg, std::chrono::system_clock::now());
    std::lock_guard lk(mu_);
    const char* p = line.data();
    size_t left = line.size();
    // write may take only part of the line, so the rest is sent in further rounds under the same
    // lock; a call interrupted by a signal is repeated.
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // write failures are not reported to the caller
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // The lock ended with the block above, so neither the throw nor the exit handlers run while
  // holding it. Both steps happen even when the level was disabled and no line was written.
  if (level == Level::Panic) throw PanicError(std::string(msg));
  if (level == Level::Fatal) std::exit(1);
}

Logger& Log() {
  static Logger instance;
  return instance;
}

void Entry::Log(Level level, Where m) {
  // Panic and fatal entries are passed on even when disabled, because Write must still throw or
  // exit for them.
  if (logger_.Enabled(level) || level <= Level::Fatal) logger_.Write(level, m.loc, fields_, m.text);
}

}  // namespace base::logger
