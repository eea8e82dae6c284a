/*
 * Checks that DateTime keeps an instant together with a UTC offset while it is read from and
 * written to SQL and RFC 3339 text. SQL text has no offset, so each conversion takes a Zone that
 * supplies one for that date; RFC 3339 text brings its own. The local zone is compared with the C
 * library in child processes, because it depends on process-wide state.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/mysql/datetime.hpp"

using base::mysql::DateTime;
using base::mysql::Zone;

namespace {

// A failed parse is reported here, and a default DateTime is returned so that the calling test
// goes on to its remaining cases.
DateTime Sql(std::string_view text, const Zone& z) {
  auto t = DateTime::ParseSql(text, z);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(DateTime());
}

}  // namespace

TEST(DateTime, Rfc3339FractionOnlyWhenNonZeroWithoutTrailingZeros) {
  Zone shanghai = Zone::ByName("Asia/Shanghai");
  struct Case {
    const char* sql;
    const char* json;
  } cases[] = {
      {"2024-01-02 15:04:05", "2024-01-02T15:04:05+08:00"},
      {"2024-01-02 15:04:05.500000", "2024-01-02T15:04:05.5+08:00"},
      {"2024-01-02 15:04:05.000120", "2024-01-02T15:04:05.00012+08:00"},
      {"2024-01-02 15:04:05.123456", "2024-01-02T15:04:05.123456+08:00"},
      {"2024-01-02", "2024-01-02T00:00:00+08:00"},
  };
  // Only zeros at the end of the fraction are dropped: .500000 becomes .5, while .000120 keeps its
  // leading zeros and becomes .00012.
  for (const auto& c : cases) EXPECT_EQ(Sql(c.sql, shanghai).ToRfc3339(), c.json) << c.sql;
  EXPECT_EQ(Sql("2024-01-02 15:04:05", Zone::Utc()).ToRfc3339(), "2024-01-02T15:04:05Z");
}

TEST(DateTime, SqlTextReadInOneZoneShowsTheSameInstantElsewhere) {
  DateTime t = Sql("2024-01-02 08:00:00", Zone::ByName("Asia/Shanghai"));
  EXPECT_EQ(t.ToSql(Zone::Utc()), "2024-01-02 00:00:00");
  // In changes the offset that is shown, not the instant: 08:00 at +08:00 and 00:00 at UTC are the
  // same moment, so the comparison below holds.
  EXPECT_EQ(t.In(Zone::Utc()).ToRfc3339(), "2024-01-02T00:00:00Z");
  EXPECT_EQ(t, Sql("2024-01-02 00:00:00", Zone::Utc()));
}

TEST(DateTime, DaylightSavingOffsetsFollowTheDate) {
  Zone ny = Zone::ByName("America/New_York");
  EXPECT_EQ(Sql("2024-01-15 12:00:00", ny).ToRfc3339(), "2024-01-15T12:00:00-05:00");
  EXPECT_EQ(Sql("2024-07-15 12:00:00", ny).ToRfc3339(), "2024-07-15T12:00:00-04:00");
  // 01:30 occurs twice on 2024-11-03: the earlier (daylight) one is meant.
  EXPECT_EQ(Sql("2024-11-03 01:30:00", ny).ToRfc3339(), "2024-11-03T01:30:00-04:00");
  // 02:30 does not exist on 2024-03-10: read with the offset from before the gap.
  EXPECT_EQ(Sql("2024-03-10 02:30:00", ny).In(Zone::Utc()).ToRfc3339(), "2024-03-10T07:30:00Z");
}

TEST(DateTime, ParsesRfc3339AndRejectsMalformedText) {
  auto t = DateTime::ParseRfc3339("2024-01-02T15:04:05.25-03:30");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ToRfc3339(), "2024-01-02T15:04:05.25-03:30");
  // The offset is subtracted to reach UTC: 15:04:05.25 plus 3:30 is 18:34:05.25. SQL text writes a
  // non-zero fraction with all six digits, unlike the RFC 3339 form above.
  EXPECT_EQ(t->ToSql(Zone::Utc()), "2024-01-02 18:34:05.250000");
  // A space in place of the T is accepted, but the offset stays mandatory, as the first two
  // rejected texts show.
  EXPECT_TRUE(DateTime::ParseRfc3339("2024-01-02 15:04:05Z"));
  for (const char* bad : {"2024-01-02", "2024-01-02T15:04:05", "2024-13-02T15:04:05Z", "2024-02-30T15:04:05Z",
                          "2024-01-02T25:04:05Z", "2024-01-02T15:04:05+0800", "x", ""})
    EXPECT_FALSE(DateTime::ParseRfc3339(bad)) << bad;
  for (const char* bad : {"2024-01-02 15:04", "2024-01-02 15:04:05.", "2024-01-02 15:04:05 x", "0000-00-00 12:00:00"})
    EXPECT_FALSE(DateTime::ParseSql(bad, Zone::Utc())) << bad;
  // The all-zero text is a value of its own and reads as the zero DateTime, while a zero date with
  // a real time of day is rejected above.
  auto zero = DateTime::ParseSql("0000-00-00 00:00:00", Zone::Utc());
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->IsZero());
}

TEST(DateTime, UnknownZoneIsRefused) {
  EXPECT_THROW(Zone::ByName("Mars/Olympus"), std::invalid_argument);
  // A name with path steps is refused in the same way as an unknown zone.
  EXPECT_THROW(Zone::ByName("../../etc/passwd"), std::invalid_argument);
  EXPECT_EQ(Zone::ByName("Local").Name(), "Local");
  EXPECT_EQ(Zone::ByName("UTC").OffsetAt(0), 0);
}

TEST(DateTime, TextOfYearsAndOffsetsBeyondTheUsualWidths) {
  using std::chrono::microseconds;
  // Builds a value straight from microseconds since 1970 and an offset in seconds, which reaches
  // years that the parsers are not asked to read here.
  auto at = [](std::int64_t unixMicros, int offset) { return DateTime(DateTime::Micros(microseconds(unixMicros)), offset); };
  struct Case {
    DateTime t;
    const char* rfc3339;
    const char* sqlUtc;
  } cases[] = {
      {at(253402300799999999, -(9 * 3600 + 30 * 60)), "9999-12-31T14:29:59.999999-09:30", "9999-12-31 23:59:59.999999"},
      {at(253402300800000000, 0), "10000-01-01T00:00:00Z", "10000-01-01 00:00:00"},
      {at(-62167219200000000, 0), "0000-01-01T00:00:00Z", "0000-01-01 00:00:00"},
      {at(-62198755200000000, 0), "-001-01-01T00:00:00Z", "-001-01-01 00:00:00"},
      {at(1000010, 5 * 3600 + 45 * 60), "1970-01-01T05:45:01.00001+05:45", "1970-01-01 00:00:01.000010"},
      {at(-1, 0), "1969-12-31T23:59:59.999999Z", "1969-12-31 23:59:59.999999"},
      {at(0, 14 * 3600), "1970-01-01T14:00:00+14:00", "1970-01-01 00:00:00"},
  };
  // Years outside four digits widen the text or take a sign. Times before 1970 must round down: -1
  // microsecond is 23:59:59.999999 of the day before, not a negative fraction of second zero.
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.ToRfc3339(), c.rfc3339);
    // The zone passed in decides the SQL text, and the value's own offset plays no part in it.
    EXPECT_EQ(c.t.ToSql(Zone::Utc()), c.sqlUtc);
  }
  // A default value is the start of year 1 in UTC and not the 1970 epoch.
  EXPECT_EQ(DateTime().ToRfc3339(), "0001-01-01T00:00:00Z");
  // What is written is read back as the same instant with the same offset.
  for (const char* text : {"2024-02-29T23:59:59.5-03:30", "2024-01-02T15:04:05.000001+08:00"}) {
    auto t = DateTime::ParseRfc3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->ToRfc3339(), text);
  }
}

TEST(DateTime, SqlTextKeepsTheOffsetOfItsOwnInstant) {
  // Around a transition the offset shown must be the one the instant was read with.
  Zone ny = Zone::ByName("America/New_York");
  struct Case {
    const char* sql;
    int offset;
  } cases[] = {
      {"2024-03-09 02:30:00", -5 * 3600}, {"2024-03-10 01:59:59", -5 * 3600}, {"2024-03-10 03:00:00", -4 * 3600},
      {"2024-03-11 02:30:00", -4 * 3600}, {"2024-11-03 00:59:59", -4 * 3600}, {"2024-11-03 02:00:00", -5 * 3600},
  };
  for (const auto& c : cases) {
    DateTime t = Sql(c.sql, ny);
    EXPECT_EQ(t.OffsetSeconds(), c.offset) << c.sql;
    // Parsing has to find the offset from local text, OffsetAt from the instant, and both must
    // agree. For example 03:00:00 on 2024-03-10 at -4 hours is 07:00:00 UTC, exactly the moment
    // the clocks change.
    EXPECT_EQ(t.OffsetSeconds(), ny.OffsetAt(t.UnixMicros() / 1'000'000)) << c.sql;
    EXPECT_EQ(t.ToSql(ny), c.sql);
  }
}

TEST(DateTime, LocalZoneAgreesWithTheCLibraryForEveryFormOfTz) {
  // The local zone is read once per process, so each TZ is tried in a fresh one; POSIX rule
  // strings and zones past their last listed transition fall back to the C library.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A null pointer stands for an unset TZ, which is a different case from an empty one.
  const char* zones[] = {nullptr, "", "America/New_York", ":Europe/Berlin", "/usr/share/zoneinfo/Asia/Kolkata",
                         "Australia/Lord_Howe", "CET-1CEST,M3.5.0,M10.5.0/3", "Not/AZone"};
  for (const char* tz : zones) {
    EXPECT_EXIT(
        {
          if (tz) ::setenv("TZ", tz, 1);
          else ::unsetenv("TZ");
          ::tzset();
          Zone local = Zone::Local();
          int wrong = 0;
          // Every 6 hours from 1902 to 2100, crossing each transition within a quarter day.
          for (std::int64_t t = -2145916800; t < 4102444800 && wrong < 5; t += 6 * 3600 + 7) {
            std::time_t tt = static_cast<std::time_t>(t);
            std::tm tm{};
            // Times the C library cannot convert are passed over, as there is nothing to compare
            // with.
            if (!localtime_r(&tt, &tm)) continue;
            // Both sides count seconds east of UTC, so New York in winter is -18000 in each.
            if (local.OffsetAt(t) != tm.tm_gmtoff) {
              std::fprintf(stderr, "at %lld: %d, C library %ld\n", static_cast<long long>(t), local.OffsetAt(t),
                           tm.tm_gmtoff);
              ++wrong;
            }
          }
          std::exit(wrong == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (tz ? tz : "(TZ unset)");
  }
}
