#pragma once
// The shared logger: one line per entry in the console's fixed format, written whole under a
// lock so concurrent entries never interleave. Always log through these functions: they capture
// the caller's source location, which appears in every line.
#include <chrono>
#include <mutex>
#include <optional>
#include <source_location>  // sets __cpp_lib_source_location
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>


namespace base::logger {

enum class Level : int { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// Level names in any letter case: panic, fatal, error, warn|warning, info, debug, trace.
std::optional<Level> ParseLevel(std::string_view name);
std::string_view LevelName(Level l);  // "PANIC" ... "TRACE"

// The caller's place. clang 14 over libstdc++ 12 (the fuzz build) has no std::source_location:
// the same three builtins stand in for it there.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                                          const char* fn = __builtin_FUNCTION()) noexcept {
    SourceLocation l;
    l.file_ = file;
    l.line_ = line;
    l.fn_ = fn;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return fn_; }
  constexpr unsigned line() const noexcept { return static_cast<unsigned>(line_); }
  constexpr unsigned column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* fn_ = "";
  int line_ = 0;
};
#endif

struct Field {
  std::string key;
  std::string value;  // already in its default text form
};

// A message text together with the place it was written at.
struct Where {
  std::string_view text;
  SourceLocation loc;
  Where(const char* s, SourceLocation l = SourceLocation::current()) : text(s), loc(l) {}
  Where(std::string_view s, SourceLocation l = SourceLocation::current()) : text(s), loc(l) {}
  Where(const std::string& s, SourceLocation l = SourceLocation::current()) : text(s), loc(l) {}
};

// Raised after an entry at panic level is written.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The line formatter. Stateless; `now` is the entry's time.
struct LogFormatter {
  static std::string Format(Level level, const SourceLocation* caller, const std::vector<Field>& fields,
                            std::string_view message, std::chrono::system_clock::time_point now);
  // "…/quillon/base/x.cpp" -> "base/x.cpp"; paths without "quillon/" stay whole.
  static std::string_view ShortPath(std::string_view path);
};

class Logger;

// An entry under construction that carries structured fields.
class Entry {
 public:
  Entry(Logger& l, std::vector<Field> f) : logger_(l), fields_(std::move(f)) {}
  void Log(Level level, Where msg);
  void Error(Where m) { Log(Level::Error, m); }
  void Info(Where m) { Log(Level::Info, m); }
  void Warn(Where m) { Log(Level::Warning, m); }
  void Debug(Where m) { Log(Level::Debug, m); }

 private:
  Logger& logger_;
  std::vector<Field> fields_;
};

class Logger {
 public:
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(Level l) { level_ = l; }
  Level GetLevel() const { return level_; }
  bool Enabled(Level l) const { return static_cast<int>(l) <= static_cast<int>(level_); }
  // Appends to `path` (created with 0666 & ~umask). Throws std::runtime_error with the OS text.
  void SetOutputFile(const std::string& path);
  // Opens the file of SetOutputFile again (after logrotate moved it away) and writes there from
  // now on. False when the output is no file of ours; throws std::runtime_error with the OS text
  // when it cannot be opened (the old file stays in use then).
  bool Reopen();
  // Writes to an already open descriptor (standard error by default). Not owned.
  void SetOutputFd(int fd);
  bool WritesToStandardError() const { return fd_ == 2; }

  // Writes one entry. Panic entries throw PanicError afterwards; fatal ones exit(1).
  void Write(Level level, const SourceLocation& loc, const std::vector<Field>& fields, std::string_view msg);

  Entry WithFields(std::vector<Field> fields) { return Entry(*this, std::move(fields)); }
  Entry WithField(std::string key, std::string value) { return Entry(*this, {{std::move(key), std::move(value)}}); }

  void Log(Level level, Where m) {
    if (Enabled(level) || level <= Level::Fatal) Write(level, m.loc, {}, m.text);
  }

  void Panic(Where m) { Log(Level::Panic, m); }
  void Error(Where m) { Log(Level::Error, m); }
  void Warn(Where m) { Log(Level::Warning, m); }
  void Info(Where m) { Log(Level::Info, m); }
  void Debug(Where m) { Log(Level::Debug, m); }
  void Trace(Where m) { Log(Level::Trace, m); }

 private:
  Level level_ = Level::Debug;
  int fd_ = 2;
  bool ownsFd_ = false;
  std::string path_;  // of the file opened by SetOutputFile
  std::mutex mu_;
};

// The process-wide logger (also reachable as base::global::Log()).
Logger& Log();

}  // namespace base::logger
