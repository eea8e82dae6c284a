/*
 * Checks how connection options are built from separate config values or from one DSN string, with
 * the same query-style settings in both. Unset keys get defaults, while malformed values raise
 * Error before any connection is tried. Durations such as 1m30s go through one format that is also
 * tested by itself.
 */
#include <gtest/gtest.h>

#include "base/mysql/pool.hpp"

using base::mysql::Error;
using base::mysql::Options;
using namespace std::chrono_literals;

TEST(Options, FromConfigReadsHostPortAndHonouredKeys) {
  // The password is an argument of its own, so its @ and : need no escaping. Values in the
  // settings text are percent-decoded, which turns %2F into the slash of the zone name.
  auto o = Options::FromConfig("db.example:3307", "ops", "p@ss:w", "console",
                               "charset=utf8&parseTime=true&loc=Asia%2FShanghai&timeout=1m30s&readTimeout=500ms"
                               "&writeTimeout=2s&collation=utf8_general_ci");
  EXPECT_EQ(o.host, "db.example");
  EXPECT_EQ(o.port, 3307u);
  EXPECT_EQ(o.user, "ops");
  EXPECT_EQ(o.password, "p@ss:w");
  EXPECT_EQ(o.database, "console");
  EXPECT_EQ(o.charset, "utf8");
  EXPECT_EQ(o.zone.Name(), "Asia/Shanghai");
  EXPECT_EQ(o.connectTimeout, 90s);
  EXPECT_EQ(o.readTimeout, 500ms);
  EXPECT_EQ(o.writeTimeout, 2s);

  auto d = Options::FromConfig("10.0.0.5", "u", "", "db", "");
  EXPECT_EQ(d.host, "10.0.0.5");
  EXPECT_EQ(d.port, 3306u);
  EXPECT_EQ(d.zone.Name(), "Local");  // console date-times are local unless loc says otherwise
  // The brackets separate the colons of an IPv6 address from the one before the port, and they are
  // not part of the host.
  EXPECT_EQ(Options::FromConfig("[::1]:3310", "u", "", "db", "").host, "::1");
  EXPECT_EQ(Options::FromConfig("[::1]:3310", "u", "", "db", "").port, 3310u);
  EXPECT_EQ(Options::FromConfig("h", "u", "", "db", "charset=utf8mb4,utf8&loc=UTC").zone.Name(), "UTC");
}

TEST(Options, BadValuesFailWithAClearText) {
  struct Case {
    const char* host;
    const char* config;
    const char* needle;
  } cases[] = {
      {"h:abc", "", "invalid port"},    {"h:0", "", "invalid port"},     {"h:70000", "", "invalid port"},
      {"h", "timeout=fast", "duration"}, {"h", "readTimeout=5x", "duration"}, {"h", "loc=Nowhere%2FLand", "loc"},
      {"h", "charset=utf8;drop", "charset"}, {"h", "loc=%zz", "escape"},
  };
  for (const auto& c : cases) {
    try {
      (void)Options::FromConfig(c.host, "u", "", "db", c.config);
      ADD_FAILURE() << c.host << " " << c.config << " accepted";
    } catch (const Error& e) {
      // Each needle is a word from the expected message, which proves that the input failed for
      // its own reason and not for another.
      EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
    }
  }
}

TEST(Options, FromDsnSplitsAtTheLastAtSign) {
  // The password itself contains an @. Splitting at the first one would give the password "p" and
  // leave "ss@tcp(...)" as the address.
  auto o = Options::FromDsn("root:p@ss@tcp(127.0.0.1:3308)/shop?readTimeout=3s");
  EXPECT_EQ(o.user, "root");
  EXPECT_EQ(o.password, "p@ss");
  EXPECT_EQ(o.host, "127.0.0.1");
  EXPECT_EQ(o.port, 3308u);
  EXPECT_EQ(o.database, "shop");
  EXPECT_EQ(o.readTimeout, 3s);
  auto u = Options::FromDsn("me:@unix(/run/mysqld.sock)/x");
  // With unix(...) the text in parentheses is a socket path and is not split into host and port.
  EXPECT_EQ(u.unixSocket, "/run/mysqld.sock");
  EXPECT_EQ(u.password, "");
  EXPECT_THROW((void)Options::FromDsn("no-slash"), Error);
  // Only the tcp and unix forms are used successfully here; another protocol name is an error and
  // is not taken for a host.
  EXPECT_THROW((void)Options::FromDsn("u:p@udp(h)/db"), Error);
}

TEST(Options, DurationsInGoForm) {
  EXPECT_EQ(base::mysql::ParseDuration("300ms"), 300ms);
  // The parts add up: 3600 + 120 + 3 = 3723 seconds.
  EXPECT_EQ(base::mysql::ParseDuration("1h2m3s"), 3723s);
  EXPECT_EQ(base::mysql::ParseDuration("1.5s"), 1500ms);
  // A bare number counts as seconds, but a unit without a number, as below, is an error.
  EXPECT_EQ(base::mysql::ParseDuration("7"), 7s);
  EXPECT_THROW((void)base::mysql::ParseDuration("-1s"), Error);
  EXPECT_THROW((void)base::mysql::ParseDuration("s"), Error);
  EXPECT_THROW((void)base::mysql::ParseDuration(""), Error);
}

TEST(Options, ReadsAndWritesAreBoundedUnlessTheConfigSaysOtherwise) {
  // A hung server must not hold a worker for ever: no readTimeout/writeTimeout means 30 s each.
  auto d = Options::FromConfig("h", "u", "", "db", "charset=utf8");
  EXPECT_EQ(d.readTimeout, 30s);
  EXPECT_EQ(d.writeTimeout, 30s);
  EXPECT_EQ(Options::FromDsn("u:p@tcp(h:1)/db").readTimeout, 30s);
  EXPECT_EQ(Options{}.writeTimeout, 30s);
  auto r = Options::FromConfig("h", "u", "", "db", "readTimeout=5s");
  EXPECT_EQ(r.readTimeout, 5s);
  // The two limits are independent: setting one leaves the other at its default.
  EXPECT_EQ(r.writeTimeout, 30s);
  EXPECT_EQ(Options::FromConfig("h", "u", "", "db", "writeTimeout=0").writeTimeout, 0s);  // explicitly unbounded
}
