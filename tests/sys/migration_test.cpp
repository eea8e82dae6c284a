// The migrations of this change on an older console database: 0005 adds the unique key on
// resource codes even where codes were held twice (the oldest keeps it, the others are renamed,
// nothing is lost), 0006 adds the first-password flag; both change nothing when run again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/mysql_env.hpp"
#include "support/console_client.hpp"

namespace {

std::string One(base::mysql::Pool& db, const std::string& sql, const std::vector<base::mysql::Arg>& args = {}) {
  auto r = db.Exec(sql, args);
  return r.rows.empty() || !r.rows[0][0] ? "<none>" : *r.rows[0][0];
}

TEST(Migrations, DuplicateResourceCodesAreRenamedSoTheUniqueKeyCanBeAdded) {
  QUILLON_REQUIRE_MYSQL(admin);
  quillon_test::Schema schema(admin, "quillon_t_sys_mig");
  auto o = admin;
  o.database = schema.Name();
  auto db = base::mysql::Pool::Open(o);
  quillon_test::RunSqlFile(*db, "tests/package/schema-0.1.0.sql");
  // A database made without the key, holding one code several times.
  db->Exec("ALTER TABLE t_sys_resource DROP INDEX uk_code");
  // Returns the new row's id. The last check calls it again, when the insert must throw.
  auto add = [&](const std::string& code) {
    return db->Exec("INSERT INTO t_sys_resource (pid, type, status, code, name, weight, meta) VALUES (0, 2, 1, ?, 'n', 1, 'null')",
                    {code})
        .lastInsertId;
  };
  // Fills the code column completely, leaving no room for a suffix.
  const std::string longCode(255, 'x');
  // Declared from left to right, so the ids rise and the first of each group is the oldest.
  const auto first = add("dup:code"), second = add("dup:code"), upper = add("DUP:Code"), single = add("single:code"),
             longFirst = add(longCode), longSecond = add(longCode);
  // Points at a row that will be renamed; its id must survive for the role to keep the resource.
  db->Exec("INSERT INTO t_sys_role_resource (role_id, resource_id) VALUES (7, ?)", {second});
  const auto account = db->Exec("INSERT INTO t_sys_account (username, password, status) VALUES ('older', 'x', 1)").lastInsertId;
  const std::string count = One(*db, "SELECT COUNT(*) FROM t_sys_resource");

  // The second round expects the same codes, so a renamed one must not gain another suffix.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    quillon_test::RunSqlFile(*db, "db/migrations/0005_resource_code_unique.sql");
    quillon_test::RunSqlFile(*db, "db/migrations/0006_account_first_password.sql");
    auto code = [&](std::uint64_t id) { return One(*db, "SELECT code FROM t_sys_resource WHERE id = ?", {id}); };
    EXPECT_EQ(code(first), "dup:code");
    EXPECT_EQ(code(second), "dup:code#" + std::to_string(second));
    EXPECT_EQ(code(upper), "DUP:Code#" + std::to_string(upper)) << "one code for the key's collation";
    EXPECT_EQ(code(single), "single:code");
    EXPECT_EQ(code(longFirst), longCode);
    // With id 42 the suffix is "#42": 252 characters are kept and the total is 255 again.
    const std::string suffix = "#" + std::to_string(longSecond);
    EXPECT_EQ(code(longSecond), longCode.substr(0, 255 - suffix.size()) + suffix) << "cut to fit the column";
    EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM t_sys_resource"), count) << "no resource is deleted";
    EXPECT_EQ(One(*db, "SELECT resource_id FROM t_sys_role_resource WHERE role_id = 7"), std::to_string(second));
    // STATISTICS has one row per indexed column, so a count of 1 means a unique key on a single
    // column.
    EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
                       "AND TABLE_NAME = 't_sys_resource' AND INDEX_NAME = 'uk_code' AND NON_UNIQUE = 0"),
              "1");
    EXPECT_EQ(One(*db, "SELECT DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                       "AND TABLE_NAME = 't_sys_account' AND COLUMN_NAME = 'must_change_password'"),
              "tinyint");
    // An account older than the flag is not made to change its password.
    EXPECT_EQ(One(*db, "SELECT must_change_password FROM t_sys_account WHERE id = ?", {account}), "0");
  }
  EXPECT_THROW(add("dup:code"), std::exception) << "the key holds";
}

}  // namespace
