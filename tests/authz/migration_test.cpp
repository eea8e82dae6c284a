// db/migrations on a console database of 0.1.0 (its schema and seed, with roles of its own): the
// permission codes come under their pages, each role gets the codes of the pages it holds (and
// of the resources whose pages call their routes), the administrator role gets all, running
// them again changes nothing, and the result holds the same resources as a new database loaded
// from db/schema.sql and db/seed.sql.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/mysql_env.hpp"
#include "support/console_client.hpp"

namespace {

// Inserts a role whose name and code are the same text, then grants it one resource per code in
// the list. The id comes from the role's own insert and is returned so that Holds can read the
// grants back later.
std::uint64_t Role(base::mysql::Pool& db, const std::string& code, const std::vector<std::string>& resources) {
  const auto id = db.Exec("INSERT INTO t_sys_role (status, name, remark, code, type, create_time) "
                          "VALUES (1, ?, '', ?, 0, NOW())",
                          {code, code})
                      .lastInsertId;
  // The grant is an INSERT ... SELECT, so a code with no row in t_sys_resource adds nothing and
  // raises no error. A misspelt code shows up only later, as a difference in the expected sets.
  for (const auto& r : resources)
    db.Exec("INSERT INTO t_sys_role_resource (role_id, resource_id, create_time) "
            "SELECT ?, id, NOW() FROM t_sys_resource WHERE code = ?",
            {id, r});
  return id;
}

// Reads a role's grants as codes, not ids. The set folds repeated grants into one, so a duplicate
// cannot be seen here and needs the GROUP BY query in the test.
std::set<std::string> Holds(base::mysql::Pool& db, std::uint64_t role) {
  std::set<std::string> out;
  for (const auto& row : db.Exec("SELECT r.code FROM t_sys_role_resource rr JOIN t_sys_resource r ON r.id = rr.resource_id "
                                 "WHERE rr.role_id = ?",
                                 {role})
                             .rows)
    out.insert(*row[0]);
  return out;
}

// Every resource as "code type status parent-code".
std::set<std::string> Resources(base::mysql::Pool& db) {
  std::set<std::string> out;
  // The parent is written as a code because the same resource may have another id in another
  // database. CONCAT_WS skips NULL, so without COALESCE a root would lose its fourth field instead
  // of showing "-".
  for (const auto& row : db.Exec("SELECT CONCAT_WS(' ', r.code, r.type, r.status, COALESCE(p.code, '-')) "
                                 "FROM t_sys_resource r LEFT JOIN t_sys_resource p ON p.id = r.pid")
                             .rows)
    out.insert(*row[0]);
  return out;
}

// Joins the row counts of resources, grants and roles, so 40 resources, 75 grants and 7 roles read
// "40/75/7". Unlike the sets from Holds and Resources, this changes when a row is inserted twice.
std::string Counts(base::mysql::Pool& db) {
  return *db.Exec("SELECT CONCAT((SELECT COUNT(*) FROM t_sys_resource), '/', (SELECT COUNT(*) FROM t_sys_role_resource), '/', "
                  "(SELECT COUNT(*) FROM t_sys_role))")
              .rows.at(0)
              .at(0);
}

// Runs the migrations in name order and must return void because ASSERT_FALSE leaves the function
// with a plain return. A failed assertion ends this helper, not the test that called it.
void Migrate(base::mysql::Pool& db) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(std::string(QUILLON_SOURCE_DIR) + "/db/migrations"))
    if (e.path().extension() == ".sql") files.push_back("db/migrations/" + e.path().filename().string());
  // directory_iterator gives files in no specified order, so the sort fixes it. The comparison is
  // by character: "10.sql" would run before "2.sql", so numbers in the names need equal width.
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) quillon_test::RunSqlFile(db, f);
}

TEST(Migration, AnOlderConsoleDatabaseGetsTheCodesItsRolesCouldUse) {
  QUILLON_REQUIRE_MYSQL(admin);
  quillon_test::Schema old(admin, "quillon_t_authz_mig");
  quillon_test::Schema fresh(admin, "quillon_t_authz_new");
  // Copies the admin options and changes the database alone, which gives each schema a pool of its
  // own on the same server.
  auto open = [&](const std::string& name) {
    auto o = admin;
    o.database = name;
    return base::mysql::Pool::Open(o);
  };
  auto db = open(old.Name());
  quillon_test::RunSqlFile(*db, "tests/package/schema-0.1.0.sql");
  quillon_test::RunSqlFile(*db, "tests/authz/seed-0.1.0.sql");

  // The roles must exist before the first Migrate, since the upgrade derives new grants from what
  // a role holds at that moment. NOTHING holds no resource and shows that a role without pages
  // gains none.
  const auto sqlOnly = Role(*db, "SQL_ONLY", {"db-sql-exec"});
  const auto dbAdmin = Role(*db, "DB_ADMIN", {"db", "db-manage"});
  const auto redisData = Role(*db, "REDIS_DATA", {"redis-data"});
  const auto machines = Role(*db, "MACHINES", {"machine-manage", "machine:terminal"});
  const auto assigner = Role(*db, "ASSIGNER", {"account-manage", "account:saveRoles", "project-manage", "project:member:add"});
  const auto nothing = Role(*db, "NOTHING", {});
  const auto adminRole = std::stoull(*db->Exec("SELECT MIN(id) FROM t_sys_role WHERE code = 'ADMIN'").rows.at(0).at(0));

  Migrate(*db);
  // Both snapshots are taken after the first run, so the comparison below measures the second run
  // alone.
  const std::string once = Counts(*db);
  const std::set<std::string> resourcesOnce = Resources(*db);
  Migrate(*db);
  EXPECT_EQ(Counts(*db), once) << "a second run added rows";
  EXPECT_EQ(Resources(*db), resourcesOnce);
  EXPECT_TRUE(db->Exec("SELECT role_id, resource_id FROM t_sys_role_resource GROUP BY role_id, resource_id "
                       "HAVING COUNT(*) > 1")
                  .rows.empty())
      << "a role holds a resource twice";

  using Set = std::set<std::string>;
  EXPECT_EQ(Holds(*db, sqlOnly), (Set{"db-sql-exec", "db:sql:read", "db:sql:write", "db:meta", "db:sql:saved", "db:list", "project:all"}));
  EXPECT_EQ(Holds(*db, dbAdmin), (Set{"db", "db-manage", "db:list", "db:save", "db:del", "project:all"}));
  EXPECT_EQ(Holds(*db, redisData), (Set{"redis-data", "redis:data:read", "redis:data:write", "redis:list", "project:all"}));
  EXPECT_EQ(Holds(*db, machines),
            (Set{"machine-manage", "machine:terminal", "machine:list", "machine:save", "machine:del", "machine:status",
                 "machine:file:list", "machine:file:read", "machine:script:list", "project:all"}));
  // ASSIGNER holds no role page, yet gains role:list along with account:list, while account:save
  // and similar codes must not appear. The sets are compared whole, so an extra grant fails as
  // surely as a lost one.
  EXPECT_EQ(Holds(*db, assigner),
            (Set{"account-manage", "account:saveRoles", "account:list", "role:list", "project-manage",
                 "project:member:add", "project:all"}));
  EXPECT_EQ(Holds(*db, nothing), Set{});

  // A grant taken away after the upgrade stays away when the migrations run again.
  db->Exec("DELETE rr FROM t_sys_role_resource rr JOIN t_sys_resource r ON r.id = rr.resource_id "
           "WHERE rr.role_id = ? AND r.code = 'db:sql:write'",
           {sqlOnly});
  Migrate(*db);
  EXPECT_EQ(Holds(*db, sqlOnly).count("db:sql:write"), 0u);

  // The administrator holds every resource, and the database the same ones as a new database.
  auto fresh_db = open(fresh.Name());
  // The schema has to be loaded before the seed, which fills its tables.
  quillon_test::RunSqlFile(*fresh_db, "db/schema.sql");
  quillon_test::RunSqlFile(*fresh_db, "db/seed.sql");
  EXPECT_EQ(Resources(*db), Resources(*fresh_db));
  Set all;
  for (const auto& row : db->Exec("SELECT code FROM t_sys_resource").rows) all.insert(*row[0]);
  EXPECT_EQ(Holds(*db, adminRole), all);
}

}  // namespace
