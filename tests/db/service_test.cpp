// The service's own rules for the SQL editor, called without HTTP: which texts a caller may run
// and in which order the checks answer, what a query and a statement give back, and how the
// completion hints are grouped.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/biz/biz_error.hpp"
#include "db/db_fixture.hpp"

namespace {

using db_test::DbApiTest;
using server::db::SqlCaller;
using server::db::SqlOutcome;
using server::db::SqlRows;

// The code and message a call raised, or nothing for success.
struct Raised {
  int code = 0;
  std::string msg;
};

// Only BizError becomes a value; another exception type passes through and fails the test in
// gtest.
template <class F>
std::optional<Raised> RaisedBy(F f) {
  try {
    f();
    return std::nullopt;
  } catch (const base::biz::BizError& e) {
    return Raised{e.Code(), e.Error()};
  }
}

class DbService : public DbApiTest {};

// Each row breaks one or two rules at once, and the answer shows which check ran first: the
// reader's UPDATE without a dbId gets 501, not the 400 that the same reader's SELECT gets.
TEST_F(DbService, TheWriteRuleComesBeforeTheDatabaseIsLookedFor) {
  const std::uint64_t id = S().Register(S().Schemas().main);
  const SqlCaller reader{.scope = {.all = true}, .mayWrite = false};
  const SqlCaller writer{.scope = {.all = true}, .mayWrite = true};
  struct Case {
    // A reference, so the callers must outlive the table; both are locals declared before it.
    const SqlCaller& caller;
    std::optional<std::uint64_t> dbId;
    std::string sql;
    int code;
    std::string msg;
  } cases[] = {
      {reader, std::nullopt, "UPDATE t_num SET flag = 1", 501, "token error"},
      {reader, id, "UPDATE t_num SET flag = 1", 501, "token error"},
      {reader, std::nullopt, "SELECT 1", 400, "dbId错误"},
      {writer, std::nullopt, "UPDATE t_num SET flag = 1", 400, "dbId错误"},
      {writer, id + 1000, "SELECT 1", 400, "数据库信息不存在"},
  };
  for (const auto& c : cases) {
    auto raised = RaisedBy([&] { (void)S().Module().Service().RunSql(c.caller, c.dbId, c.sql); });
    // Stops here if nothing was raised, since the next lines dereference the optional.
    ASSERT_TRUE(raised.has_value()) << c.sql;
    EXPECT_EQ(raised->code, c.code) << c.sql;
    EXPECT_EQ(raised->msg, c.msg) << c.sql;
  }
}

TEST_F(DbService, AQueryGivesRowsAndAStatementTheRowsItChanged) {
  const std::uint64_t id = S().Register(S().Schemas().main);
  const SqlCaller writer{.scope = {.all = true}, .mayWrite = true};
  auto& service = S().Module().Service();

  // The order by fixes which row comes second; the values are compared as text, so id 2 is "2".
  const SqlOutcome query = service.RunSql(writer, id, "select id, name from t_user order by id");
  ASSERT_TRUE(std::holds_alternative<SqlRows>(query));
  const auto& rows = std::get<SqlRows>(query);
  EXPECT_EQ(rows.colNames, (std::vector<std::string>{"id", "name"}));
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(rows.rows[1], (std::vector<std::string>{"2", "ben"}));

  // There and back: the schema is shared with the other tests.
  for (const char* sql : {"UPDATE t_num SET flag = flag + 1 WHERE id <= 3", "UPDATE t_num SET flag = flag - 1 WHERE id <= 3"}) {
    // Adding and then subtracting 1 changes every matched row, so the count is 3 each time;
    // setting a fixed value could leave rows as they were, and MySQL by default does not count
    // those.
    const SqlOutcome statement = service.RunSql(writer, id, sql);
    ASSERT_TRUE(std::holds_alternative<std::uint64_t>(statement)) << sql;
    EXPECT_EQ(std::get<std::uint64_t>(statement), 3u) << sql;
  }

  // 1146 is the server's own number for a table that does not exist; only the start is compared,
  // as the server's text follows.
  auto failed = RaisedBy([&] { (void)service.RunSql(writer, id, "UPDATE t_gone SET x = 1"); });
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->msg.starts_with("执行失败: Error 1146: ")) << failed->msg;
}

TEST_F(DbService, HintsGroupEachTablesColumnsInOrdinalOrder) {
  const std::uint64_t id = S().Register(S().Schemas().main);
  const auto hints = S().Module().Service().Hints(id, {.all = true});
  std::map<std::string, std::vector<std::string>> byTable;
  for (const auto& [table, columns] : hints) {
    // Checked before the assignment, which would silently replace the columns of a table listed
    // twice.
    EXPECT_FALSE(byTable.contains(table)) << table << " listed twice";
    byTable[table] = columns;
  }
  // Counted before the lookups below, because operator[] adds an empty entry for a missing table.
  EXPECT_EQ(byTable.size(), 4u);
  EXPECT_EQ(byTable["t_user"],
            (std::vector<std::string>{"id  [int(11)]", "name  [varchar(16)]", "password  [varchar(32)]"}));
  EXPECT_EQ(byTable["t_load"], (std::vector<std::string>{"a  [varchar(64)]"}));
  // A primary key column has a further mark after its type; at(0) throws if the table has no
  // columns.
  EXPECT_EQ(byTable["t_types"].at(0), "id  [bigint(20)][主键]");

  // A schema without tables gives an empty result, not an error.
  EXPECT_TRUE(S().Module().Service().Hints(S().Register(S().Schemas().empty, "empty"), {.all = true}).empty());
}

}  // namespace
