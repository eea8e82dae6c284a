#include "base/mysql/datetime.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace base::mysql {

// Transitions of a zone read from a TZif file (version 2+ 64-bit data when present). Instants
// after the last listed transition keep its offset; the system's files list transitions well
// into the future, so the POSIX footer is not needed.
class ZoneRules {
 public:
  std::vector<std::int64_t> times;   // transition instants, ascending
  std::vector<int> offsetAfter;      // offset in effect from times[i]
  int initialOffset = 0;             // before the first transition
  bool changesAfterLast = false;     // the footer's rule still switches offsets after times.back()

  // Whether OffsetAt is exact at t (beyond the listed transitions only a fixed footer is).
  bool Covers(std::int64_t t) const { return !changesAfterLast || (!times.empty() && t <= times.back()); }

  int OffsetAt(std::int64_t t) const {
    auto it = std::upper_bound(times.begin(), times.end(), t);
    if (it == times.begin()) return initialOffset;
    return offsetAfter[static_cast<std::size_t>(it - times.begin()) - 1];
  }
};

namespace {

std::int64_t ReadBE(const std::string& d, std::size_t pos, int bytes) {
  if (pos + static_cast<std::size_t>(bytes) > d.size()) throw std::invalid_argument("truncated zone file");
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(d[pos + static_cast<std::size_t>(i)]);
  if (bytes == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return static_cast<std::int64_t>(v);
}

std::shared_ptr<const ZoneRules> ParseTzif(const std::string& d) {
  auto header = [&](std::size_t at, std::int64_t c[6]) {
    if (d.size() < at + 44 || d.compare(at, 4, "TZif") != 0) throw std::invalid_argument("not a zone file");
    for (int i = 0; i < 6; ++i) c[i] = ReadBE(d, at + 20 + static_cast<std::size_t>(i) * 4, 4);
  };
  // counts: isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  std::int64_t c[6];
  header(0, c);
  std::size_t pos = 44;
  int timeSize = 4;
  if (d[4] >= '2') {
    pos += static_cast<std::size_t>(c[3] * 4 + c[3] + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0]);
    header(pos, c);
    pos += 44;
    timeSize = 8;
  }
  auto rules = std::make_shared<ZoneRules>();
  std::int64_t timecnt = c[3], typecnt = c[4];
  if (timeSize == 8) {
    // "\n<POSIX TZ>\n" after the data; a ',' in it means daylight-saving rules keep switching.
    std::size_t footer = pos + static_cast<std::size_t>(timecnt * 8 + timecnt + typecnt * 6 + c[5] + c[2] * 12 +
                                                        c[1] + c[0]);
    if (footer < d.size() && d[footer] == '\n') {
      std::size_t end = d.find('\n', footer + 1);
      rules->changesAfterLast = d.find(',', footer + 1) < end;
    }
  }
  if (typecnt <= 0) throw std::invalid_argument("zone file without types");
  std::vector<std::int64_t> times;
  for (std::int64_t i = 0; i < timecnt; ++i) times.push_back(ReadBE(d, pos + static_cast<std::size_t>(i * timeSize), timeSize));
  pos += static_cast<std::size_t>(timecnt * timeSize);
  std::vector<int> idx;
  for (std::int64_t i = 0; i < timecnt; ++i) idx.push_back(static_cast<unsigned char>(d.at(pos + static_cast<std::size_t>(i))));
  pos += static_cast<std::size_t>(timecnt);
  std::vector<int> offs;
  for (std::int64_t i = 0; i < typecnt; ++i) offs.push_back(static_cast<int>(ReadBE(d, pos + static_cast<std::size_t>(i * 6), 4)));
  rules->initialOffset = offs[0];
  for (std::size_t i = 0; i < times.size(); ++i) {
    if (idx[i] >= static_cast<int>(offs.size())) throw std::invalid_argument("bad zone file");
    rules->times.push_back(times[i]);
    rules->offsetAfter.push_back(offs[static_cast<std::size_t>(idx[i])]);
  }
  return rules;
}

bool ValidZoneName(std::string_view n) {
  if (n.empty() || n.front() == '/' || n.find("..") != std::string_view::npos) return false;
  return std::all_of(n.begin(), n.end(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '/' ||
           ch == '_' || ch == '-' || ch == '+';
  });
}

std::shared_ptr<const ZoneRules> ReadZoneFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseTzif(data);
}

// The process's zone read once, from the file the C library would read for TZ (unset:
// /etc/localtime; ":name", "name" or "/path": a zoneinfo file). Null when TZ is a POSIX rule
// string or the file cannot be read: then the C library answers, under its process-wide lock,
// which every date-time of every row would otherwise take.
const ZoneRules* LocalRules() {
  static const std::shared_ptr<const ZoneRules> rules = []() -> std::shared_ptr<const ZoneRules> {
    try {
      const char* tz = std::getenv("TZ");
      if (!tz) return ReadZoneFile("/etc/localtime");
      std::string_view name(tz);
      if (name.starts_with(':')) name.remove_prefix(1);
      if (name.empty()) return std::make_shared<ZoneRules>();  // UTC, as the C library reads it
      if (name.front() == '/') return ReadZoneFile(std::string(name));
      if (!ValidZoneName(name)) return nullptr;
      const char* dir = std::getenv("TZDIR");
      return ReadZoneFile(std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + std::string(name));
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return rules.get();
}

using namespace std::chrono;

// Seconds since the epoch of a civil time read as UTC; nullopt for an impossible date.
std::optional<std::int64_t> CivilSeconds(const Civil& c) {
  year_month_day ymd{year{c.year}, month{static_cast<unsigned>(c.month)}, day{static_cast<unsigned>(c.day)}};
  if (!ymd.ok() || c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59 || c.second < 0 || c.second > 59)
    return std::nullopt;
  return sys_days(ymd).time_since_epoch().count() * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

Civil ToCivil(std::int64_t secs, int micros) {
  std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  std::int64_t rem = secs - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(rem / 3600),
          static_cast<int>(rem % 3600 / 60), static_cast<int>(rem % 60), micros};
}

// Reads exactly n digits at s[pos].
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char ch = s[pos + i];
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  out = v;
  return true;
}

// "YYYY-MM-DD[(T| )HH:MM:SS[.fraction]]"; returns the position after what was read.
std::optional<std::size_t> ParseCivil(std::string_view s, Civil& c, bool requireTime) {
  c = {};
  if (!Digits(s, 0, 4, c.year) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, c.month) || s[7] != '-' ||
      !Digits(s, 8, 2, c.day))
    return std::nullopt;
  std::size_t pos = 10;
  if (pos == s.size()) {
    if (requireTime) return std::nullopt;
    return pos;
  }
  if (s[pos] != ' ' && s[pos] != 'T' && s[pos] != 't') return std::nullopt;
  if (!Digits(s, pos + 1, 2, c.hour) || s.size() < pos + 9 || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, c.minute) ||
      s[pos + 6] != ':' || !Digits(s, pos + 7, 2, c.second))
    return std::nullopt;
  pos += 9;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    int micros = 0, n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 6) {
        micros = micros * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    while (n < 6) {
      micros *= 10;
      ++n;
    }
    c.micros = micros;
  }
  return pos;
}

}  // namespace

Zone Zone::Local() { return Zone(); }

Zone Zone::Utc() {
  Zone z;
  z.kind_ = Kind::Utc;
  z.name_ = "UTC";
  return z;
}

Zone Zone::ByName(std::string_view name) {
  if (name.empty() || name == "Local") return Local();
  if (name == "UTC") return Utc();
  if (!ValidZoneName(name)) throw std::invalid_argument("unknown time zone " + std::string(name));
  std::ifstream in("/usr/share/zoneinfo/" + std::string(name), std::ios::binary);
  if (!in) throw std::invalid_argument("unknown time zone " + std::string(name));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Zone z;
  z.kind_ = Kind::Rules;
  z.name_ = std::string(name);
  try {
    z.rules_ = ParseTzif(data);
  } catch (const std::exception& e) {
    throw std::invalid_argument("unknown time zone " + std::string(name) + ": " + e.what());
  }
  return z;
}

int Zone::OffsetAt(std::int64_t unixSeconds) const {
  switch (kind_) {
    case Kind::Utc: return 0;
    case Kind::Rules: return rules_->OffsetAt(unixSeconds);
    case Kind::Local: {
      if (const ZoneRules* r = LocalRules(); r && r->Covers(unixSeconds)) return r->OffsetAt(unixSeconds);
      std::time_t t = static_cast<std::time_t>(unixSeconds);
      std::tm tm{};
      if (!localtime_r(&t, &tm)) return 0;
      return static_cast<int>(tm.tm_gmtoff);
    }
  }
  return 0;
}

namespace {

// The instant of wall-clock seconds and the offset in effect then. Offsets a day before and after
// cover any one transition near this wall-clock time; when they agree, that is the offset (the
// local zone's lookups take a process-wide lock in the C library, so none is repeated).
std::pair<std::int64_t, int> LocalToUnix(const Zone& z, std::int64_t localSeconds) {
  int before = z.OffsetAt(localSeconds - 86400), after = z.OffsetAt(localSeconds + 86400);
  std::int64_t a = localSeconds - before;
  if (before == after) return {a, before};
  int atA = z.OffsetAt(a);
  if (atA == before) return {a, atA};
  std::int64_t b = localSeconds - after;
  int atB = z.OffsetAt(b);
  if (atB == after) return {b, atB};
  return {a, atA};  // in a gap: read with the offset from before it
}

}  // namespace

std::int64_t Zone::ToUnix(std::int64_t localSeconds) const {
  if (kind_ == Kind::Utc) return localSeconds;
  return LocalToUnix(*this, localSeconds).first;
}

DateTime DateTime::FromInstant(Micros instant, const Zone& zone) {
  auto secs = floor<seconds>(instant).time_since_epoch().count();
  return DateTime(instant, zone.OffsetAt(secs));
}

DateTime DateTime::Now(const Zone& zone) {
  return FromInstant(floor<microseconds>(system_clock::now()), zone);
}

DateTime DateTime::In(const Zone& zone) const {
  if (zero_) return *this;
  return FromInstant(t_, zone);
}

std::optional<DateTime> DateTime::ParseSql(std::string_view text, const Zone& zone) {
  if (text.starts_with("0000-00-00")) {
    // MySQL's zero date; anything after it must still be well-formed zeros.
    if (text == "0000-00-00" || text.starts_with("0000-00-00 00:00:00")) return DateTime();
    return std::nullopt;
  }
  Civil c;
  auto end = ParseCivil(text, c, false);
  if (!end || *end != text.size()) return std::nullopt;
  auto local = CivilSeconds(c);
  if (!local) return std::nullopt;
  auto [unix, offset] = LocalToUnix(zone, *local);
  Micros instant{microseconds{unix * 1'000'000 + c.micros}};
  return DateTime(instant, offset);
}

std::optional<DateTime> DateTime::ParseRfc3339(std::string_view text) {
  Civil c;
  auto end = ParseCivil(text, c, true);
  if (!end || *end >= text.size()) return std::nullopt;
  std::size_t pos = *end;
  int offset = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    if (pos + 1 != text.size()) return std::nullopt;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int hh, mm;
    if (pos + 6 != text.size() || !Digits(text, pos + 1, 2, hh) || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, mm) || hh > 23 || mm > 59)
      return std::nullopt;
    offset = (hh * 3600 + mm * 60) * (text[pos] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  auto local = CivilSeconds(c);
  if (!local) return std::nullopt;
  Micros instant{microseconds{(*local - offset) * 1'000'000 + c.micros}};
  return DateTime(instant, offset);
}

namespace {

std::pair<std::int64_t, int> SplitMicros(std::int64_t us) {
  std::int64_t secs = us >= 0 ? us / 1'000'000 : -((-us + 999'999) / 1'000'000);
  return {secs, static_cast<int>(us - secs * 1'000'000)};
}

// Writes v in decimal, zero-padded to at least `width` digits (as printf's "%0*u"), and returns
// the end. Every answer row carries several date-times, so this stays clear of printf.
char* PutPadded(char* p, std::uint64_t v, int width) {
  int n = 1;
  for (std::uint64_t x = v; x >= 10; x /= 10) ++n;
  n = std::max(n, width);
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + n;
}

// "YYYY-MM-DD<sep>HH:MM:SS", the year as "%04d" writes it.
char* PutCivil(char* p, const Civil& c, char sep) {
  if (c.year < 0) {
    *p++ = '-';
    p = PutPadded(p, static_cast<std::uint64_t>(-static_cast<std::int64_t>(c.year)), 3);
  } else {
    p = PutPadded(p, static_cast<std::uint64_t>(c.year), 4);
  }
  *p++ = '-';
  p = PutPadded(p, static_cast<std::uint64_t>(c.month), 2);
  *p++ = '-';
  p = PutPadded(p, static_cast<std::uint64_t>(c.day), 2);
  *p++ = sep;
  p = PutPadded(p, static_cast<std::uint64_t>(c.hour), 2);
  *p++ = ':';
  p = PutPadded(p, static_cast<std::uint64_t>(c.minute), 2);
  *p++ = ':';
  return PutPadded(p, static_cast<std::uint64_t>(c.second), 2);
}

}  // namespace

Civil DateTime::WallClock(const Zone& zone) const {
  auto [secs, micros] = SplitMicros(UnixMicros());
  return ToCivil(secs + zone.OffsetAt(secs), micros);
}

std::string DateTime::ToSql(const Zone& zone) const {
  if (zero_) return "0000-00-00 00:00:00";
  Civil c = WallClock(zone);
  char buf[64];
  char* p = PutCivil(buf, c, ' ');
  if (c.micros != 0) {
    *p++ = '.';
    p = PutPadded(p, static_cast<std::uint64_t>(c.micros), 6);
  }
  return std::string(buf, p);
}

std::string DateTime::ToRfc3339() const {
  char buf[kRfc3339Max];
  return std::string(buf, WriteRfc3339(buf));
}

// Under 48 bytes: a year of up to 6 characters, 15 of date and time, 7 of fraction, an offset of
// at most 10 (hours beyond two digits only for made-up offsets).
char* DateTime::WriteRfc3339(char* p) const {
  if (zero_) {
    static constexpr std::string_view kZero = "0001-01-01T00:00:00Z";
    return std::copy(kZero.begin(), kZero.end(), p);
  }
  auto [secs, micros] = SplitMicros(UnixMicros());
  Civil c = ToCivil(secs + offset_, micros);
  p = PutCivil(p, c, 'T');
  if (micros != 0) {
    *p++ = '.';
    char* end = PutPadded(p, static_cast<std::uint64_t>(micros), 6);
    while (end[-1] == '0') --end;  // micros != 0: a non-zero digit stops it
    p = end;
  }
  if (offset_ == 0) {
    *p++ = 'Z';
  } else {
    std::uint64_t o = static_cast<std::uint64_t>(offset_ < 0 ? -static_cast<std::int64_t>(offset_) : offset_);
    *p++ = offset_ < 0 ? '-' : '+';
    p = PutPadded(p, o / 3600, 2);
    *p++ = ':';
    p = PutPadded(p, o % 3600 / 60, 2);
  }
  return p;
}

}  // namespace base::mysql
