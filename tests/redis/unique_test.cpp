// Simultaneous saves of one Redis record make one row (the table's unique key); the others
// answer "该库已存在", as a later save does.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "redis/redis_fixture.hpp"
#include "support/at_once.hpp"
#include "support/biz_outcome.hpp"

namespace {

using redis_test::RedisApiTest;
using Row = server::redis::RedisRecord;

constexpr int kAtOnce = 50;

Row Record(const std::string& host, int db, std::uint64_t account) {
  Row r;
  r.Host = host;
  r.Db = db;
  r.ProjectId = r.EnvId = 1;
  // Each save its own account: the per-account limit of test connections does not hold any back.
  r.CreatorId = r.ModifierId = account;
  return r;
}

class UniqueRedis : public RedisApiTest {};

TEST_F(UniqueRedis, SimultaneousSavesOfOneServerAndDatabaseMakeOneRecord) {
  auto outcomes = quillon_test::AtOnce(kAtOnce, [&](int i) {
    Row r = Record(C().Redis().Plain(), 3, 7000 + static_cast<std::uint64_t>(i));
    return quillon_test::BizOutcome([&] { C().Module().Service().Save(r, false); });
  });
  int won = 0;
  for (const auto& o : outcomes) {
    if (!o) ++won;
    else EXPECT_EQ(*o, "该库已存在");
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(*C().Sql("SELECT COUNT(*) FROM t_redis").rows[0][0], "1");
}

}  // namespace
