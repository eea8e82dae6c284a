#pragma once
// Date-times as the console stores them: an instant (microseconds, the precision of DATETIME(6))
// together with the UTC offset it is shown in. DATETIME columns hold wall-clock text without a
// zone; a Zone says which zone that text is in (the `loc` connection option, local by default).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base::mysql {

class ZoneRules;  // internal: transitions of a named zone

// Local (the process's zone as the C library sees it), UTC, or a named zone read from the
// system's zoneinfo files (Asia/Shanghai).
class Zone {
 public:
  static Zone Local();
  static Zone Utc();
  // "Local", "UTC" (also "" for local) or an IANA name. Throws std::invalid_argument when unknown.
  static Zone ByName(std::string_view name);
  const std::string& Name() const { return name_; }

  // Offset from UTC in seconds at the instant (seconds since the epoch).
  int OffsetAt(std::int64_t unixSeconds) const;
  // The instant at which wall-clock seconds `localSeconds` (seconds since the epoch as if the wall
  // clock were UTC) occur; in a gap or fold the earlier offset is taken.
  std::int64_t ToUnix(std::int64_t localSeconds) const;

 private:
  enum class Kind { Local, Utc, Rules };
  Kind kind_ = Kind::Local;
  std::string name_ = "Local";
  std::shared_ptr<const ZoneRules> rules_;
};

// Calendar date and wall-clock time (as of some zone).
struct Civil {
  int year, month, day, hour, minute, second;
  int micros;
};

class DateTime {
 public:
  using Micros = std::chrono::sys_time<std::chrono::microseconds>;

  DateTime() = default;  // the zero value: 0001-01-01 00:00:00 UTC (IsZero)
  DateTime(Micros instant, int offsetSeconds) : t_(instant), offset_(offsetSeconds), zero_(false) {}

  static DateTime Now(const Zone& zone = Zone::Local());
  static DateTime FromInstant(Micros instant, const Zone& zone);

  // "2024-01-02 15:04:05", "2024-01-02 15:04:05.123456", "2024-01-02" in `zone`. The all-zero
  // date "0000-00-00 00:00:00" gives the zero value. std::nullopt when malformed.
  static std::optional<DateTime> ParseSql(std::string_view text, const Zone& zone);
  // RFC 3339: "2024-01-02T15:04:05Z", "2024-01-02T15:04:05.5+08:00" (a space for T accepted).
  static std::optional<DateTime> ParseRfc3339(std::string_view text);

  bool IsZero() const { return zero_; }
  Micros Instant() const { return t_; }
  std::int64_t UnixMicros() const { return t_.time_since_epoch().count(); }
  int OffsetSeconds() const { return offset_; }
  // The same instant shown in another zone.
  DateTime In(const Zone& zone) const;

  // The wall-clock fields of the instant in `zone`; the zero value is not treated apart.
  Civil WallClock(const Zone& zone) const;
  // "2024-01-02 15:04:05[.ffffff]" in `zone` (fraction only when non-zero, six digits).
  std::string ToSql(const Zone& zone) const;
  // "2024-01-02T15:04:05+08:00", "2024-01-02T07:04:05.25Z": fraction only when non-zero,
  // without trailing zeros; Z for offset 0.
  std::string ToRfc3339() const;
  // The same text written at `out`, which holds at least kRfc3339Max bytes; returns its end.
  static constexpr std::size_t kRfc3339Max = 48;
  char* WriteRfc3339(char* out) const;

  // Same instant (the display offset is not compared).
  friend bool operator==(const DateTime& a, const DateTime& b) { return a.zero_ == b.zero_ && a.t_ == b.t_; }
  friend auto operator<=>(const DateTime& a, const DateTime& b) { return a.t_ <=> b.t_; }

 private:
  Micros t_{};
  int offset_ = 0;
  bool zero_ = true;
};

}  // namespace base::mysql
