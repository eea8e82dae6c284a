// Migration 0004 on a console database of 0.1.0 that already holds duplicates, with every
// migration run twice as an upgrade does: duplicate links and unread saved SQL texts go (the
// oldest stays), other duplicate rows stay renamed " #<id>", and the unique keys are in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/mysql_env.hpp"
#include "support/console_client.hpp"

namespace {

// Builds a schema from the 0.1.0 dump, fills it with rows that the later unique keys would refuse,
// runs the migrations and compares what is left. MigrateAll runs every .sql file of the directory
// in name order, sorting first because directory iteration has no fixed order, and Rows flattens
// query results into strings that can be compared in one step. The duplicates must go in before
// the first run, since the keys reject them afterwards. A snapshot taken after that run must match
// the one after the second, and only then are new duplicates tried.
void MigrateAll(base::mysql::Pool& db) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(std::string(QUILLON_SOURCE_DIR) + "/db/migrations"))
    if (e.path().extension() == ".sql") files.push_back("db/migrations/" + e.path().filename().string());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) quillon_test::RunSqlFile(db, f);
}

// Every row of the query, its columns joined by "|".
std::vector<std::string> Rows(base::mysql::Pool& db, const std::string& sql) {
  std::vector<std::string> out;
  for (const auto& row : db.Exec(sql).rows) {
    std::string line;
    // A NULL column is written out as the word NULL, so it stays visible in a comparison.
    for (const auto& v : row) line += (line.empty() ? "" : "|") + v.value_or("NULL");
    out.push_back(line);
  }
  return out;
}

TEST(UniqueKeysMigration, DuplicatesAreResolvedAndASecondRunChangesNothing) {
  QUILLON_REQUIRE_MYSQL(admin);
  // Declared before the pool, so it is destroyed after it: the connections are gone by the time
  // the schema object is cleaned up.
  quillon_test::Schema schema(admin, "quillon_t_uk_mig");
  auto o = admin;
  o.database = schema.Name();
  auto db = base::mysql::Pool::Open(o);
  quillon_test::RunSqlFile(*db, "tests/package/schema-0.1.0.sql");
  const std::string longName(255, 'n');
  // Rows 1, 2 and 4 hold the same pair, so a group of three must shrink to its lowest id; row 3
  // shares only the role and stays.
  db->Exec("INSERT INTO t_sys_role_resource (id, role_id, resource_id) VALUES (1, 1, 1), (2, 1, 1), (3, 1, 2), (4, 1, 1)");
  db->Exec("INSERT INTO t_sys_account_role (id, account_id, role_id) VALUES (1, 5, 1), (2, 5, 1), (3, 6, 1)");
  // Rows 1 and 2 differ in their text but share database, creator and type, which is what makes
  // them duplicates. Row 3 has another type and stays.
  db->Exec("INSERT INTO t_db_sql (id, db_id, creator_id, type, `sql`) VALUES (1, 1, 1, 1, 'a'), (2, 1, 1, 1, 'b'), "
           "(3, 1, 1, 2, 'c')");
  // 'P' counts as a duplicate of 'p' because the comparison ignores case. The two long names fill
  // the column completely, which leaves no room for a suffix.
  db->Exec("INSERT INTO t_project (id, name, remark) VALUES (1, 'p', ''), (2, 'p', ''), (3, 'q', ''), (4, 'P', ''), "
           "(5, ?, ''), (6, ?, '')",
           {longName, longName});
  // The same database whatever the case of the host (the columns' collation, as the key sees it).
  db->Exec("INSERT INTO t_db (id, name, host, port, password, `database`) VALUES (1, 'd', 'h', 3306, 's', 'x'), "
           "(2, 'd', 'H', 3306, 's', 'x'), (3, 'e', 'h', 3306, 's', 'y'), (4, 'f', 'h', 3307, 's', 'x')");
  db->Exec("INSERT INTO t_redis (id, host, password, db) VALUES (1, 'h:6379', '', 0), (2, 'h:6379', '', 0), "
           "(3, 'h:6379', '', 1)");

  MigrateAll(*db);
  const auto links = Rows(*db, "SELECT id, role_id, resource_id FROM t_sys_role_resource ORDER BY id");
  EXPECT_EQ(links, (std::vector<std::string>{"1|1|1", "3|1|2"}));
  EXPECT_EQ(Rows(*db, "SELECT id FROM t_sys_account_role ORDER BY id"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(Rows(*db, "SELECT id, `sql` FROM t_db_sql ORDER BY id"), (std::vector<std::string>{"1|a", "3|c"}));
  EXPECT_EQ(Rows(*db, "SELECT id, name FROM t_project WHERE id < 5 ORDER BY id"),
            (std::vector<std::string>{"1|p", "2|p #2", "3|q", "4|P #4"}));
  // The suffix " #6" takes 3 characters, so the name is cut to 252 and ends up at 255 again.
  EXPECT_EQ(Rows(*db, "SELECT CHAR_LENGTH(name), RIGHT(name, 4) FROM t_project WHERE id >= 5 ORDER BY id"),
            (std::vector<std::string>{"255|nnnn", "255|n #6"}))
      << "cut to fit the column";
  // Row 2 repeats row 1 in its name and in its host, port and database, and both texts get the
  // suffix. Rows 3 and 4 differ in database or port and keep theirs.
  EXPECT_EQ(Rows(*db, "SELECT id, name, host, port, `database` FROM t_db ORDER BY id"),
            (std::vector<std::string>{"1|d|h|3306|x", "2|d #2|H #2|3306|x", "3|e|h|3306|y", "4|f|h|3307|x"}));
  EXPECT_EQ(Rows(*db, "SELECT id, host, db FROM t_redis ORDER BY id"),
            (std::vector<std::string>{"1|h:6379|0", "2|h:6379 #2|0", "3|h:6379|1"}));

  // Folds the tables into a single string, with names and hosts in full so that a second suffix
  // would show. The ORDER BY inside each GROUP_CONCAT keeps the text the same from run to run.
  const std::string everything =
      "SELECT CONCAT_WS('/', (SELECT GROUP_CONCAT(CONCAT_WS(',', id, name) ORDER BY id) FROM t_project), "
      "(SELECT GROUP_CONCAT(CONCAT_WS(',', id, name, host) ORDER BY id) FROM t_db), "
      "(SELECT GROUP_CONCAT(CONCAT_WS(',', id, host, db) ORDER BY id) FROM t_redis), "
      "(SELECT COUNT(*) FROM t_sys_role_resource), (SELECT COUNT(*) FROM t_sys_account_role), "
      "(SELECT COUNT(*) FROM t_db_sql))";
  const auto once = Rows(*db, everything);
  MigrateAll(*db);
  EXPECT_EQ(Rows(*db, everything), once) << "a second run changed rows";

  // The keys hold from now on.
  const std::vector<std::string> duplicates = {
      "INSERT INTO t_sys_role_resource (role_id, resource_id) VALUES (1, 1)",
      "INSERT INTO t_sys_account_role (account_id, role_id) VALUES (5, 1)",
      "INSERT INTO t_db_sql (db_id, creator_id, type, `sql`) VALUES (1, 1, 1, 'z')",
      "INSERT INTO t_project (name, remark) VALUES ('p', '')",
      "INSERT INTO t_db (name, host, port, password, `database`) VALUES ('z', 'h', 3306, '', 'x')",
      "INSERT INTO t_redis (host, password, db) VALUES ('h:6379', '', 0)",
  };
  // None of these inserts gives an id, so a refusal comes from a unique key and not from the
  // primary key. ADD_FAILURE lets the loop go on to the remaining statements.
  for (const auto& sql : duplicates) {
    try {
      db->Exec(sql);
      ADD_FAILURE() << "stored: " << sql;
    } catch (const base::mysql::Error& e) {
      // 1062 is MySQL's code for a duplicate entry; a statement failing for another reason does
      // not pass.
      EXPECT_EQ(e.Code(), 1062u) << sql << ": " << e.what();
    }
  }
}

}  // namespace
