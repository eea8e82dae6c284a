// Session settings from the config on every connection, and the host-list form of the address.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/mysql_env.hpp"

using base::mysql::Error;
using base::mysql::Options;
using base::mysql::Pool;

namespace {

std::string Text(const base::mysql::Value& v) { return v.value_or("<NULL>"); }

TEST(SessionSettings, EveryConnectionCarriesThem) {
  QUILLON_REQUIRE_MYSQL(opts);
  opts.ApplySession({"wait_timeout=123", "sql_mode=STRICT_TRANS_TABLES,NO_ZERO_DATE", "time_zone=+03:00"});
  opts.maxIdle = 3;
  auto pool = Pool::Open(opts);
  // Three leases held at once are three connections; each is checked, then again after the pool
  // reset them for a later lease (a reset clears session variables).
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<base::mysql::Conn>> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(std::make_unique<base::mysql::Conn>(pool->Acquire()));
      auto r = held.back()->Exec("SELECT @@SESSION.wait_timeout, @@SESSION.sql_mode, @@SESSION.time_zone");
      ASSERT_EQ(r.rows.size(), 1u);
      EXPECT_EQ(Text(r.rows[0][0]), "123");
      EXPECT_EQ(Text(r.rows[0][1]), "STRICT_TRANS_TABLES,NO_ZERO_DATE");
      EXPECT_EQ(Text(r.rows[0][2]), "+03:00");
      // Changed by a lease, it is back to the configured value for the next one.
      held.back()->Exec("SET SESSION wait_timeout = 5");
    }
  }
  EXPECT_EQ(Text(pool->Exec("SELECT @@SESSION.wait_timeout").rows[0][0]), "123");
}

TEST(SessionSettings, AValueIsDataNeverSql) {
  QUILLON_REQUIRE_MYSQL(opts);
  // A quote in the value stays inside the literal: the server refuses the odd time zone name,
  // nothing after the quote runs.
  opts.ApplySession({"time_zone=x'; SET @@SESSION.wait_timeout=7; SELECT '"});
  try {
    (void)Pool::Open(opts);
    ADD_FAILURE() << "an unknown time zone was accepted";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("mysql.session time_zone"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("time zone"), std::string::npos) << e.what();
  }
}

TEST(SessionSettings, MalformedEntriesAreRefusedNamingTheSetting) {
  const char* bad[] = {"wait_timeout", "=1", "1abc=2", "wait-timeout=1", "wait_timeout =1", "@@wait_timeout=1",
                       "x;DROP TABLE t=1", "GLOBAL.wait_timeout=1"};
  for (const char* entry : bad) {
    Options o;
    try {
      o.ApplySession({entry});
      ADD_FAILURE() << entry << " accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("mysql.session"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(entry), std::string::npos) << e.what();
    }
  }
  Options o = Options::FromConfig("h", "u", "", "db", "", {"wsrep_sync_wait=1", "sql_mode="});
  ASSERT_EQ(o.session.size(), 2u);
  EXPECT_EQ(o.session[0], (std::pair<std::string, std::string>{"wsrep_sync_wait", "1"}));
  EXPECT_EQ(o.session[1], (std::pair<std::string, std::string>{"sql_mode", ""}));
}

TEST(SessionSettings, AnUnknownVariableFailsTheOpenNamingIt) {
  QUILLON_REQUIRE_MYSQL(opts);
  opts.ApplySession({"no_such_variable_here=1"});
  try {
    (void)Pool::Open(opts);
    ADD_FAILURE() << "an unknown variable was accepted";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("mysql.session no_such_variable_here"), std::string::npos) << e.what();
  }
}

TEST(HostList, TheFirstHostDownTheNextServes) {
  QUILLON_REQUIRE_MYSQL(opts);
  if (!opts.unixSocket.empty()) GTEST_SKIP() << "the test database is reached by socket";
  const std::string list = "127.0.0.1:1," + opts.host + ":" + std::to_string(opts.port);
  Options o = Options::FromConfig(list, opts.user, opts.password, opts.database, "timeout=2s");
  EXPECT_EQ(o.host, list);  // handed to Connector/C whole
  auto pool = Pool::Open(o);
  EXPECT_EQ(Text(pool->Exec("SELECT 1").rows[0][0]), "1");
  // Every host down: the open fails.
  Options down = Options::FromConfig("127.0.0.1:1,127.0.0.1:2", opts.user, opts.password, opts.database, "timeout=2s");
  EXPECT_THROW((void)Pool::Open(down), Error);
}

}  // namespace
