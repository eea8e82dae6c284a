// A private MariaDB (started through scripts/services.sh under a directory of its own) is
// restarted under an open pool: the pool must serve again without being reopened.
#include <gtest/gtest.h>

#include "base/mysql/pool.hpp"
#include "support/private_mariadb.hpp"

using quillon_test::PrivateMariaDb;

TEST(PoolRestart, ServesAgainAfterTheServerRestarts) {
  if (!PrivateMariaDb::Available()) GTEST_SKIP() << "mariadbd or scripts/services.sh not available";
  PrivateMariaDb server("restart");
  std::string log;
  ASSERT_EQ(server.Start(&log), 0) << log;
  base::mysql::Options o = server.Options();
  o.database.clear();
  o.maxIdle = 4;
  auto pool = base::mysql::Pool::Open(o);
  {
    // Fill the pool with several idle connections.
    std::vector<base::mysql::Conn> held;
    for (int i = 0; i < 3; ++i) held.push_back(pool->Acquire());
  }
  ASSERT_EQ(pool->Stats().idle, 3);

  ASSERT_EQ(server.Stop(&log), 0) << log;
  try {
    pool->Exec("SELECT 1");
    FAIL() << "a statement succeeded while the server was down";
  } catch (const base::mysql::Error& e) {
    EXPECT_TRUE(e.ConnectionLost()) << e.Code() << " " << e.what();
  }
  ASSERT_EQ(server.Start(&log), 0) << log;

  for (int i = 0; i < 5; ++i) EXPECT_EQ(pool->Exec("SELECT ?", {i}).rows.at(0).at(0), std::to_string(i));
  auto tx = pool->Begin();
  tx.Exec("SELECT 1");
  tx.Commit();
}
