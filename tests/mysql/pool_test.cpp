#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "support/mysql_env.hpp"
#include "support/eventually.hpp"

using base::mysql::Arg;
using base::mysql::Error;
using base::mysql::Pool;
using namespace std::chrono_literals;

namespace {

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = quillon_test::MysqlOptionsFromEnv();
    if (!o) GTEST_SKIP() << "MariaDB not configured (run: eval \"$(scripts/services.sh env)\")";
    opts_ = *o;
    schema_ = std::make_unique<quillon_test::Schema>(opts_, "quillon_t_mysql");
    opts_.database = schema_->Name();
    pool_ = Pool::Open(opts_);
    pool_->Exec(
        "CREATE TABLE t (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64), n INT, d DATETIME(6) NULL,"
        " b MEDIUMBLOB NULL)");
  }
  base::mysql::Options opts_;
  std::unique_ptr<quillon_test::Schema> schema_;
  std::shared_ptr<Pool> pool_;
};

std::string Text(const base::mysql::Value& v) { return v.value_or("<NULL>"); }

// Waits until the server has closed these connections, so their sockets read EOF.
void WaitGone(Pool& admin, const std::vector<std::uint64_t>& ids) {
  quillon_test::Eventually(
      [&] {
        auto r = admin.Exec("SELECT count(*) FROM information_schema.PROCESSLIST WHERE ID IN (?)", {Arg::ListOf(ids)});
        return Text(r.rows[0][0]) == "0";
      },
      2s);
}

// Waits until no statement containing `marker` runs on the server any more.
void WaitIdle(Pool& admin, const std::string& marker) {
  quillon_test::Eventually(
      [&] {
        auto r = admin.Exec(
            "SELECT count(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE ? AND ID <> CONNECTION_ID()",
            {"%" + marker + "%"});
        return Text(r.rows[0][0]) == "0";
      },
      4s);
}

// Keeps the largest value any caller saw.
void RaiseTo(std::atomic<int>& max, int seen) {
  int prev = max.load();
  while (seen > prev && !max.compare_exchange_weak(prev, seen)) {
  }
}

}  // namespace

TEST_F(PoolTest, OpenFailsAtOnceWithTheDriverText) {
  auto bad = opts_;
  bad.password = "not-the-password";
  try {
    (void)Pool::Open(bad);
    FAIL() << "a wrong password was accepted";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Access denied"), std::string::npos) << e.what();
  }
  auto closed = opts_;
  closed.port = 1;  // nothing listens there
  EXPECT_THROW((void)Pool::Open(closed), Error);
}

TEST_F(PoolTest, ValuesAreBoundNeverPasted) {
  const std::string hostile = "x' OR '1'='1'; DROP TABLE t; -- \\ %_ \"";
  auto ins = pool_->Exec("INSERT INTO t (name, n) VALUES (?, ?)", {hostile, -7});
  EXPECT_EQ(ins.affectedRows, 1u);
  EXPECT_EQ(ins.lastInsertId, 1u);
  pool_->Exec("INSERT INTO t (name, n) VALUES (?, ?)", {"other", 1});

  auto r = pool_->Exec("SELECT name, n FROM t WHERE name = ?", {hostile});
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(Text(r.rows[0][0]), hostile);
  EXPECT_EQ(Text(r.rows[0][1]), "-7");
  EXPECT_EQ(pool_->Exec("SELECT count(*) FROM t").rows[0][0], "2");  // the table is still there
}

TEST_F(PoolTest, RawTextNullsAndBinaryValuesFromBothProtocols) {
  const std::string bytes("a\0b\xff", 4);
  pool_->Exec("INSERT INTO t (name, n, d, b) VALUES (?, ?, ?, ?)",
              {nullptr, 42, "2024-05-06 07:08:09.5", bytes});
  for (bool prepared : {false, true}) {
    auto r = prepared ? pool_->Exec("SELECT name, n, d, b, 1.50 AS amount FROM t WHERE id = ?", {1})
                      : pool_->Exec("SELECT name, n, d, b, 1.50 AS amount FROM t WHERE id = 1");
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.ColumnNames(), (std::vector<std::string>{"name", "n", "d", "b", "amount"}));
    EXPECT_FALSE(r.rows[0][0].has_value()) << "prepared=" << prepared;
    EXPECT_EQ(Text(r.rows[0][1]), "42");
    EXPECT_EQ(Text(r.rows[0][2]), "2024-05-06 07:08:09.500000");
    EXPECT_EQ(Text(r.rows[0][3]), bytes);
    EXPECT_EQ(Text(r.rows[0][4]), "1.50");
  }
  // Values longer than the first buffer are read whole.
  std::string big(100000, 'q');
  pool_->Exec("UPDATE t SET b = ? WHERE id = ?", {big, 1});
  EXPECT_EQ(Text(pool_->Exec("SELECT concat(b, ?) FROM t WHERE id = ?", {"!", 1}).rows[0][0]), big + "!");
}

TEST_F(PoolTest, ListArgumentsExpandAndPlaceholdersInsideQuotesStayText) {
  for (int i = 1; i <= 5; ++i) pool_->Exec("INSERT INTO t (name, n) VALUES (?, ?)", {"r?" + std::to_string(i), i});
  auto r = pool_->Exec("SELECT n FROM t WHERE name LIKE 'r?%' AND n IN (?) AND name <> ? ORDER BY n",
                       {Arg::ListOf(std::vector<int>{2, 4, 5}), "r?5"});
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(Text(r.rows[0][0]), "2");
  EXPECT_EQ(Text(r.rows[1][0]), "4");
  EXPECT_TRUE(pool_->Exec("SELECT n FROM t WHERE n IN (?)", {Arg::ListOf(std::vector<int>{})}).rows.empty());
  EXPECT_THROW(pool_->Exec("SELECT n FROM t WHERE n = ? AND name = ?", {1}), Error);
}

TEST_F(PoolTest, TransactionHoldsOneConnectionAndRollsBackUnlessCommitted) {
  {
    auto tx = pool_->Begin();
    tx.Exec("INSERT INTO t (name) VALUES (?)", {"kept"});
    tx.Commit();
  }
  {
    auto tx = pool_->Begin();
    tx.Exec("INSERT INTO t (name) VALUES (?)", {"dropped"});
    auto inside = tx.Exec("SELECT count(*) FROM t");
    EXPECT_EQ(Text(inside.rows[0][0]), "2");
  }  // destroyed without commit
  auto r = pool_->Exec("SELECT name FROM t");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(Text(r.rows[0][0]), "kept");
}

TEST_F(PoolTest, LoadDataLocalIsRefused) {
  std::string path = "/tmp/quillon_t_infile_" + std::to_string(::getpid());
  std::ofstream(path) << "1\tsecret\n";
  EXPECT_THROW(pool_->Exec("LOAD DATA LOCAL INFILE '" + path + "' INTO TABLE t (id, name)"), Error);
  std::remove(path.c_str());
  EXPECT_EQ(Text(pool_->Exec("SELECT count(*) FROM t").rows[0][0]), "0");
}

TEST_F(PoolTest, KilledPooledConnectionIsReplacedTransparently) {
  auto admin = Pool::Open(opts_);
  for (int round = 0; round < 3; ++round) {
    std::string id = Text(pool_->Exec("SELECT CONNECTION_ID()").rows[0][0]);
    admin->Exec("KILL ?", {std::stoull(id)});
    // The server closes the socket asynchronously; the next statement must not see it either way.
    auto r = pool_->Exec("SELECT CONNECTION_ID()");
    EXPECT_NE(Text(r.rows[0][0]), id);
  }
  // Inside a transaction a lost connection is an error, never a silent retry.
  auto tx = pool_->Begin();
  std::string id = Text(tx.Exec("SELECT CONNECTION_ID()").rows[0][0]);
  admin->Exec("KILL ?", {std::stoull(id)});
  try {
    tx.Exec("INSERT INTO t (name) VALUES ('x')");
    FAIL() << "statement on a killed transaction succeeded";
  } catch (const Error& e) {
    EXPECT_TRUE(e.ConnectionLost()) << e.Code() << " " << e.what();
  }
  tx.Rollback();
  EXPECT_EQ(Text(pool_->Exec("SELECT count(*) FROM t").rows[0][0]), "0");
}

TEST_F(PoolTest, MaxOpenMakesStatementsWaitAndMaxIdleClosesTheRest) {
  pool_->SetMaxOpen(2);
  pool_->SetMaxIdle(1);
  std::atomic<int> maxSeen{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      pool_->Exec("SELECT SLEEP(0.05)");
      RaiseTo(maxSeen, pool_->Stats().open);
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(maxSeen.load(), 2);
  auto s = pool_->Stats();
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.open, 1);

  pool_->SetMaxIdle(0);
  EXPECT_EQ(pool_->Stats().open, 0);
  pool_->Exec("SELECT 1");
  EXPECT_EQ(pool_->Stats().open, 0);  // nothing kept idle

  // All connections leased: a statement times out with a clear error instead of hanging.
  auto o = opts_;
  o.maxOpen = 1;
  o.waitTimeout = 200ms;
  auto small = Pool::Open(o);
  auto held = small->Acquire();
  try {
    small->Exec("SELECT 1");
    FAIL() << "no free connection, yet the statement ran";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("free connection"), std::string::npos) << e.what();
  }
}

TEST_F(PoolTest, LeasedSessionStateDoesNotLeakIntoThePool) {
  pool_->SetMaxIdle(1);
  pool_->SetMaxOpen(1);
  {
    auto c = pool_->Acquire();
    c.Exec("SET @leak = 'yes'");
    EXPECT_EQ(Text(c.Exec("SELECT @leak").rows[0][0]), "yes");
    c.Exec("USE information_schema");
  }
  EXPECT_FALSE(pool_->Exec("SELECT @leak").rows[0][0].has_value());
  EXPECT_EQ(Text(pool_->Exec("SELECT DATABASE()").rows[0][0]), schema_->Name()) << "a USE outlived its lease";
}

TEST_F(PoolTest, ConnectionsKilledRightAfterUseAreNeverHandedOutTwice) {
  // Connections back in the pool for a moment skip the liveness check; the one retry of a
  // statement must then check whatever it takes, and a lease (which never retries) always checks.
  auto admin = Pool::Open(opts_);
  pool_->SetMaxIdle(4);
  for (int round = 0; round < 2; ++round) {
    std::vector<std::uint64_t> ids;
    {
      std::vector<base::mysql::Conn> held;
      for (int i = 0; i < 3; ++i) {
        held.push_back(pool_->Acquire());
        ids.push_back(held.back().ThreadId());
      }
    }
    ASSERT_EQ(pool_->Stats().idle, 3);
    for (auto id : ids) admin->Exec("KILL ?", {id});
    WaitGone(*admin, ids);
    if (round == 0) {
      EXPECT_EQ(Text(pool_->Exec("SELECT 1").rows[0][0]), "1");
    } else {
      auto c = pool_->Acquire();
      EXPECT_EQ(Text(c.Exec("SELECT 1").rows[0][0]), "1");
    }
  }
}

TEST_F(PoolTest, ReadTimeoutEndsAHungStatementWithoutARetry) {
  auto o = opts_;
  o.readTimeout = 1s;
  auto pool = Pool::Open(o);  // leaves one idle connection, so the statement runs on a reused one
  try {
    pool->Exec("SELECT SLEEP(3)");
    FAIL() << "a statement outlived the read time-out";
  } catch (const Error& e) {
    EXPECT_TRUE(e.ConnectionLost()) << e.Code() << " " << e.what();
  }
  // A slow server is not a stale connection: running it again would only double the wait.
  EXPECT_EQ(pool->Stats().reconnects, 0u);
  EXPECT_EQ(Text(pool->Exec("SELECT 1").rows[0][0]), "1");
}

TEST_F(PoolTest, WriteLostAfterItWasSentIsNeverRunTwice) {
  // The client gives up waiting, but the server received the INSERT and finishes it.
  auto o = opts_;
  o.readTimeout = 1s;
  auto pool = Pool::Open(o);
  for (bool prepared : {false, true}) {
    const std::string name = prepared ? "slow-prepared" : "slow-text";
    const std::string sql = "INSERT INTO t (name) SELECT " + std::string(prepared ? "?" : "'" + name + "'") +
                            " FROM DUAL WHERE SLEEP(2) = 0";
    try {
      if (prepared) pool->Exec(sql, {name});
      else pool->Exec(sql);
      FAIL() << "the INSERT outlived the read time-out";
    } catch (const Error& e) {
      EXPECT_TRUE(e.ConnectionLost()) << e.Code() << " " << e.what();
    }
    WaitIdle(*pool, "SLEEP(2)");
    EXPECT_EQ(Text(pool->Exec("SELECT count(*) FROM t WHERE name = ?", {name}).rows[0][0]), "1") << name;
  }
}

TEST_F(PoolTest, WriteOnAConnectionKilledBetweenUsesRunsAtMostOnce) {
  auto admin = Pool::Open(opts_);
  for (int round = 0; round < 6; ++round) {
    std::uint64_t id = std::stoull(Text(pool_->Exec("SELECT CONNECTION_ID()").rows[0][0]));
    admin->Exec("KILL ?", {id});
    const bool settled = round % 2 == 0;  // otherwise the server may still be closing it
    if (settled) WaitGone(*admin, {id});
    const std::string name = "w" + std::to_string(round);
    try {
      auto r = pool_->Exec("INSERT INTO t (name) VALUES (?)", {name});
      EXPECT_EQ(r.affectedRows, 1u);
    } catch (const Error& e) {
      // Only a connection that died while the INSERT was on its way may fail; it never reruns.
      EXPECT_FALSE(settled) << "a connection known dead before sending was not replaced: " << e.what();
      EXPECT_TRUE(e.ConnectionLost()) << e.Code() << " " << e.what();
    }
    auto n = Text(pool_->Exec("SELECT count(*) FROM t WHERE name = ?", {name}).rows[0][0]);
    if (settled) {
      EXPECT_EQ(n, "1") << name;
    } else {
      EXPECT_LE(std::stoi(n), 1) << name;
    }
  }
}

TEST_F(PoolTest, SeveralStatementsInOneTextAreRefused) {
  EXPECT_THROW(pool_->Exec("SELECT 1; DROP TABLE t"), Error);
  EXPECT_THROW(pool_->Exec("SELECT ?; DROP TABLE t", {1}), Error);
  EXPECT_EQ(Text(pool_->Exec("SELECT count(*) FROM t").rows[0][0]), "0");  // still there
}

TEST_F(PoolTest, ConnectionsOlderThanTheirLifetimeAreReplaced) {
  auto o = opts_;
  o.maxLifetime = 300ms;
  auto pool = Pool::Open(o);
  auto id = [&] { return Text(pool->Exec("SELECT CONNECTION_ID()").rows[0][0]); };
  std::string first = id();
  EXPECT_EQ(id(), first);  // young: reused
  std::this_thread::sleep_for(400ms);
  EXPECT_NE(id(), first);
  EXPECT_EQ(pool->Stats().open, 1);  // the old one was closed, not leaked
}

TEST_F(PoolTest, ManagedDatabaseLimitsHoldTogether) {
  // The shape a managed database uses: 2 open, 1 idle, 100 s lifetime, a bounded wait.
  auto o = opts_;
  o.maxOpen = 2;
  o.maxIdle = 1;
  o.maxLifetime = 100s;
  o.waitTimeout = 300ms;
  auto pool = Pool::Open(o);
  {
    auto a = pool->Acquire();
    auto b = pool->Acquire();
    try {
      pool->Exec("SELECT 1");
      FAIL() << "a third connection was opened";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("timed out waiting for a free connection (2 open at most)"),
                std::string::npos)
          << e.what();
    }
    // A waiter is served as soon as a lease comes back.
    std::thread release([&] {
      std::this_thread::sleep_for(50ms);
      base::mysql::Conn back = std::move(a);  // released at the end of this scope
    });
    EXPECT_EQ(Text(pool->Exec("SELECT 1").rows[0][0]), "1");
    release.join();
  }
  auto s = pool->Stats();
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.open, 1);
  EXPECT_THROW(pool->Exec("LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE t (name)"), Error);
}

// With more callers than connections a released connection has someone waiting for it: closing
// it because maxIdle is small would make that caller open a new one.
TEST_F(PoolTest, ConnectionsWantedByWaitingCallersAreKeptOverMaxIdle) {
  auto o = opts_;
  o.maxOpen = 2;
  o.maxIdle = 1;
  o.waitTimeout = 10s;
  auto pool = Pool::Open(o);
  std::mutex mu;
  std::set<std::string> ids;
  std::atomic<int> finished{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto id = Text(pool->Exec("SELECT CONNECTION_ID()").rows[0][0]);
        // Once callers finish, fewer wait, and closing beyond maxIdle is right again.
        if (finished > 0) break;
        std::lock_guard lock(mu);
        ids.insert(id);
      }
      ++finished;
    });
  for (auto& c : callers) c.join();
  // Closing for maxIdle gave dozens of connections here.
  EXPECT_LE(ids.size(), 4u) << "connections were closed and opened again while callers waited";
  EXPECT_LE(pool->Stats().open, 2);
}

TEST_F(PoolTest, OnlyConnectionsStillInStepGoBackToThePool) {
  pool_->SetMaxIdle(1);
  auto id = [&] { return Text(pool_->Exec("SELECT CONNECTION_ID()").rows[0][0]); };
  std::string first = id();
  // The server refusing a statement leaves the session usable.
  EXPECT_THROW(pool_->Exec("SELEC 1"), Error);
  EXPECT_THROW(pool_->Exec("INSERT INTO missing VALUES (?)", {1}), Error);
  EXPECT_EQ(id(), first);

  // A lease whose connection broke under it is closed on release, not kept idle.
  auto admin = Pool::Open(opts_);
  {
    auto c = pool_->Acquire();
    admin->Exec("KILL ?", {c.ThreadId()});
    EXPECT_THROW(c.Exec("SELECT 1"), Error);
  }
  EXPECT_EQ(pool_->Stats().idle, 0);
  EXPECT_EQ(pool_->Stats().open, 0);

  // So is one whose read timed out half-way, whatever the server still sends.
  auto o = opts_;
  o.readTimeout = 1s;
  auto slow = Pool::Open(o);
  {
    auto c = slow->Acquire();
    EXPECT_THROW(c.Exec("SELECT SLEEP(3)"), Error);
  }
  EXPECT_EQ(slow->Stats().open, 0);
}

// A kept statement reads integers and times in binary and writes their text itself: it must be
// the text the server gives, for every width, sign, fraction and NULL, run after run.
TEST_F(PoolTest, KeptStatementsGiveTheServersTextOfEveryValue) {
  using base::mysql::Mode;
  pool_->Exec(
      "CREATE TABLE kinds (id INT PRIMARY KEY, ti TINYINT, tu TINYINT UNSIGNED, si SMALLINT, mi MEDIUMINT, i INT,"
      " bi BIGINT, bu BIGINT UNSIGNED, d0 DATETIME, d3 DATETIME(3), d6 DATETIME(6), dt DATE, ts TIMESTAMP(2) NULL,"
      " tm TIME, dec_ DECIMAL(10,3), f DOUBLE, s VARCHAR(2000), y YEAR)");
  pool_->Exec(
      "INSERT INTO kinds VALUES (1, -128, 255, -32768, -8388608, -2147483648, -9223372036854775808,"
      " 18446744073709551615, '2024-02-29 23:59:58', '2024-01-02 03:04:05.067', '0001-01-01 00:00:00.000001',"
      " '2024-12-31', '2024-06-07 08:09:10.5', '-838:59:59', -1234567.891, 0.1, 'short', 2024),"
      " (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
      " (3, 0, 0, 0, 0, 0, 0, 0, '2024-01-01 00:00:00', '2024-01-01 00:00:00.000', '2024-01-01 00:00:00.100000',"
      " '2024-01-01', '2024-01-01 00:00:00.01', '00:00:00', 0, 1e300, REPEAT('x', 1500), 1999)");
  const std::string sql = "SELECT * FROM kinds ORDER BY id";
  const auto want = pool_->Exec(sql);  // the text protocol: the server's own text
  ASSERT_EQ(want.rows.size(), 3u);
  for (int run = 0; run < 3; ++run) {  // the first run prepares; the value past its buffer grows it
    const auto got = pool_->Exec(sql, {}, Mode::Cached);
    EXPECT_EQ(got.ColumnNames(), want.ColumnNames());
    ASSERT_EQ(got.rows.size(), want.rows.size());
    for (std::size_t r = 0; r < want.rows.size(); ++r)
      for (std::size_t c = 0; c < want.columns.size(); ++c)
        EXPECT_EQ(Text(got.rows[r][c]), Text(want.rows[r][c]))
            << "run " << run << ", row " << r << ", column " << want.columns[c].name;
  }
  // Arguments of a kept statement are bound anew on each run.
  for (int id : {3, 1, 2}) {
    const std::vector<Arg> args{id};
    EXPECT_EQ(Text(pool_->Exec("SELECT id FROM kinds WHERE id = ?", args, Mode::Cached).rows[0][0]),
              std::to_string(id));
  }
  EXPECT_THROW(pool_->Exec("SELECT id FROM kinds WHERE id = ?", {}, Mode::Cached), Error);
}

// A kept statement follows its table when the table changes shape, and none outlives a lease's
// reset (the server forgets them then).
TEST_F(PoolTest, KeptStatementsFollowTheirTableAndEndWithALease) {
  using base::mysql::Mode;
  pool_->SetMaxIdle(1);
  pool_->SetMaxOpen(1);
  pool_->Exec("INSERT INTO t (name, n) VALUES ('a', 1)");
  const std::string sql = "SELECT * FROM t";
  EXPECT_EQ(pool_->Exec(sql, {}, Mode::Cached).columns.size(), 5u);
  pool_->Exec("ALTER TABLE t ADD COLUMN extra INT DEFAULT 7");
  auto r = pool_->Exec(sql, {}, Mode::Cached);
  ASSERT_EQ(r.columns.size(), 6u);
  EXPECT_EQ(r.columns[5].name, "extra");
  EXPECT_EQ(Text(r.rows[0][5]), "7");
  { auto c = pool_->Acquire(); }  // released: reset
  EXPECT_EQ(Text(pool_->Exec(sql, {}, Mode::Cached).rows[0][1]), "a");
  // A statement inside a transaction sees the transaction's own rows.
  {
    auto tx = pool_->Begin();
    tx.Exec("INSERT INTO t (name, n) VALUES ('b', 2)", {}, Mode::Cached);
    EXPECT_EQ(Text(tx.Exec("SELECT count(*) FROM t", {}, Mode::Cached).rows[0][0]), "2");
    tx.Rollback();
  }  // the pool's one connection back
  EXPECT_EQ(Text(pool_->Exec("SELECT count(*) FROM t", {}, Mode::Cached).rows[0][0]), "1");
}

// A connection released while callers wait goes to the first of them, a plain read already sent
// for it: every caller must still get the answer to its own statement, whatever the others ran.
TEST_F(PoolTest, CallersQueuedForFewConnectionsEachGetTheirOwnAnswer) {
  for (int maxOpen : {1, 2}) {
    SCOPED_TRACE("maxOpen " + std::to_string(maxOpen));
    auto o = opts_;
    o.maxOpen = maxOpen;
    o.maxIdle = 1;
    o.waitTimeout = 20s;
    auto pool = Pool::Open(o);
    pool->Exec("DELETE FROM t");
    std::atomic<int> inserted{0}, wrong{0};
    std::mutex mu;
    std::string firstWrong;
    auto bad = [&](const std::string& what) {
      if (wrong++ == 0) {
        std::lock_guard lock(mu);
        firstWrong = what;
      }
    };
    std::vector<std::thread> callers;
    for (int t = 0; t < 12; ++t)
      callers.emplace_back([&, t] {
        for (int i = 0; i < 40; ++i) {
          const std::string n = std::to_string(t * 1000 + i);
          try {
            switch ((t + i) % 4) {
              case 0: {  // a plain read: sent ahead when it waits
                auto r = pool->Exec("SELECT " + n + ", CONNECTION_ID()");
                if (Text(r.rows.at(0).at(0)) != n) bad("SELECT " + n + " gave " + Text(r.rows[0][0]));
                break;
              }
              case 1:  // a read the server refuses
                pool->Exec("SELECT " + n + " FROM no_such_table");
                bad("a read of a missing table succeeded");
                break;
              case 2:  // a write: never sent ahead
                if (pool->Exec("INSERT INTO t (n) VALUES (" + n + ")").affectedRows != 1) bad("insert " + n);
                ++inserted;
                break;
              default: {  // a bound read
                auto r = pool->Exec("SELECT ? + 0", {t * 1000 + i});
                if (Text(r.rows.at(0).at(0)) != n) bad("SELECT ? gave " + Text(r.rows[0][0]));
              }
            }
          } catch (const Error& e) {
            if ((t + i) % 4 != 1 || std::string(e.what()).find("doesn't exist") == std::string::npos)
              bad(std::string("statement ") + std::to_string((t + i) % 4) + " failed: " + e.what());
          }
        }
      });
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0) << firstWrong;
    EXPECT_EQ(Text(pool->Exec("SELECT count(*) FROM t").rows[0][0]), std::to_string(inserted.load()));
    EXPECT_LE(pool->Stats().open, maxOpen);
  }
}

TEST_F(PoolTest, ClosingThePoolEndsTheWaitOfQueuedCallers) {
  auto o = opts_;
  o.maxOpen = 1;
  o.waitTimeout = 20s;
  auto pool = Pool::Open(o);
  auto held = pool->Acquire();
  std::string failure;
  std::thread waiter([&] {
    try {
      pool->Exec("SELECT 1");
    } catch (const Error& e) {
      failure = e.what();
    }
  });
  std::this_thread::sleep_for(100ms);  // queued behind the lease
  const auto start = std::chrono::steady_clock::now();
  pool->Close();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the waiter sat out its wait time";
  EXPECT_EQ(failure, "sql: database is closed");
}

TEST_F(PoolTest, ALoweredLimitHoldsForCallersAlreadyWaiting) {
  auto o = opts_;
  o.maxOpen = 3;
  o.maxIdle = 3;
  o.waitTimeout = 20s;
  auto pool = Pool::Open(o);
  std::vector<base::mysql::Conn> held;
  for (int i = 0; i < 3; ++i) held.push_back(pool->Acquire());
  std::atomic<int> maxSeen{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t)
    callers.emplace_back([&] {
      pool->Exec("SELECT SLEEP(0.01)");
      RaiseTo(maxSeen, pool->Stats().open);
    });
  std::this_thread::sleep_for(100ms);  // all six queued
  pool->SetMaxOpen(1);
  held.clear();
  for (auto& c : callers) c.join();
  EXPECT_EQ(maxSeen.load(), 1) << "released connections went on serving the queue beyond the new limit";
}
