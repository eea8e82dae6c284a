// Simultaneous identical saves of a database record, or of one account's saved SQL, make one row
// (the tables' unique keys): the other record saves answer "该库已存在" as a later save does, and
// the other SQL saves replace the one text.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/db_fixture.hpp"
#include "support/at_once.hpp"
#include "support/biz_outcome.hpp"

namespace {

using db_test::DbApiTest;
using DbRow = server::db::Db;

constexpr int kAtOnce = 50;

class UniqueDb : public DbApiTest {
 protected:
  DbRow Row(std::uint64_t account) const {
    DbRow r;
    r.Name = "db";
    r.Type = "mysql";
    r.Host = S().AdminOptions().host;
    r.Port = S().AdminOptions().port;
    r.Username = S().AdminOptions().user;
    r.Password = S().AdminOptions().password;
    r.Database = S().Schemas().main;
    r.ProjectId = r.EnvId = 1;
    // Each save its own account: the per-account limit of test connections does not hold any back.
    r.CreatorId = r.ModifierId = account;
    return r;
  }
};

TEST_F(UniqueDb, SimultaneousSavesOfOneDatabaseMakeOneRecord) {
  auto outcomes = quillon_test::AtOnce(kAtOnce, [&](int i) {
    DbRow r = Row(5000 + static_cast<std::uint64_t>(i));
    return quillon_test::BizOutcome([&] { S().Module().Service().Save(r, false); });
  });
  int won = 0;
  for (const auto& o : outcomes) {
    if (!o) ++won;
    else EXPECT_EQ(*o, "该库已存在");
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(*S().Console("SELECT COUNT(*) FROM t_db").rows[0][0], "1");

  // An edit racing to the identity of another record loses the same way.
  DbRow other = Row(6000);
  other.Database = S().Schemas().other;
  S().Module().Service().Save(other, false);
  ASSERT_NE(other.Id, 0u);
  outcomes = quillon_test::AtOnce(2, [&](int i) {
    DbRow r = i == 0 ? Row(6001) : Row(6002);
    r.Database = S().Schemas().empty;
    if (i == 1) r.Id = other.Id;
    return quillon_test::BizOutcome([&] { S().Module().Service().Save(r, false); });
  });
  EXPECT_EQ((outcomes[0] ? 1 : 0) + (outcomes[1] ? 1 : 0), 1)
      << outcomes[0].value_or("ok") << " / " << outcomes[1].value_or("ok");
  for (const auto& o : outcomes) {
    if (o) {
      EXPECT_EQ(*o, "该库已存在");
    }
  }
  EXPECT_EQ(*S().Console("SELECT COUNT(*) FROM t_db WHERE `database` = ?", {S().Schemas().empty}).rows[0][0], "1");
}

TEST_F(UniqueDb, SimultaneousFirstSavesOfASqlTextKeepOneRow) {
  const std::uint64_t id = S().Register(S().Schemas().main);
  base::model::LoginAccount account;
  account.Id = db_test::DbConsole::kAdminId;
  account.Username = "admin";
  auto outcomes = quillon_test::AtOnce(kAtOnce, [&](int i) {
    return quillon_test::BizOutcome([&] { S().Module().Service().SaveSql(id, 1, "SELECT " + std::to_string(i), account); });
  });
  for (const auto& o : outcomes) EXPECT_FALSE(o.has_value()) << *o;
  auto rows = S().Console("SELECT `sql` FROM t_db_sql WHERE db_id = ? AND creator_id = ? AND type = 1",
                          {id, account.Id}).rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0][0]->starts_with("SELECT ")) << *rows[0][0];
}

}  // namespace
