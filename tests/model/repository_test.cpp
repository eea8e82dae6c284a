// The generic repository against a real MariaDB, in a schema of its own.
#include <gtest/gtest.h>

#include "base/biz/biz_error.hpp"
#include "base/model/repository.hpp"
#include "support/mysql_env.hpp"

namespace rt {

using base::model::DateTime;
using base::model::Model;

// Maps to t_machine through the naming rule. As a condition it contributes its non-zero fields,
// and left at its defaults it matches every row.
struct Machine : Model {
  std::string Name;
  std::string IP;
  std::int8_t Status = 0;
  std::string Remark;
  std::uint64_t EnvId = 0;
};
QUILLON_RECORD(Machine, (Model), (Name, IP, Status, Remark, EnvId))

// A view record: fewer fields than the entity.
struct MachineVO {
  // Has no Model base and so declares its own Id. The table is taken from the condition record
  // passed beside the list, not from this type.
  std::uint64_t Id = 0;
  std::string Name;
  std::string IP;
};
QUILLON_RECORD(MachineVO, (), (Id, Name, IP))

struct BrokenVO {
  std::uint64_t Id = 0;
  // Becomes the column no_such_column, which t_machine lacks, so a SELECT naming this record's
  // columns fails in the database.
  std::string NoSuchColumn;
};
QUILLON_RECORD(BrokenVO, (), (Id, NoSuchColumn))

struct Account : Model {
  std::string Username;
  std::string Password;
  std::int8_t Status = 0;
  std::optional<DateTime> LastLoginTime;
  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.table = "t_sys_account", .fields = {{.field = "Password", .json = "-"}}};
  }
};
QUILLON_RECORD(Account, (Model), (Username, Password, Status, LastLoginTime))

struct CreatedVO {
  std::string Name;
  std::optional<DateTime> CreateTime;
  std::string Creator;
};
QUILLON_RECORD(CreatedVO, (), (Name, CreateTime, Creator))

}  // namespace rt

using namespace base::model;

namespace {

// The columns behind the seven fields of Model, shared by both tables; they must stay in step with
// that record. The times are nullable because the members are optional, and the others have
// defaults so that an INSERT may leave them out.
constexpr const char* kModelColumns =
    "id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, create_time DATETIME NULL, "
    "creator_id BIGINT UNSIGNED NOT NULL DEFAULT 0, creator VARCHAR(255) NOT NULL DEFAULT '', "
    "update_time DATETIME NULL, modifier_id BIGINT UNSIGNED NOT NULL DEFAULT 0, "
    "modifier VARCHAR(255) NOT NULL DEFAULT ''";

// Creates both tables anew for each test, so ids count from 1; many expectations below depend on
// those exact ids.
class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = quillon_test::MysqlOptionsFromEnv();
    // Skipping returns from SetUp and keeps the test body from running, so the null pool_ is not
    // used.
    if (!o) GTEST_SKIP() << "MariaDB not configured (run: eval \"$(scripts/services.sh env)\")";
    // The schema comes first because the pool's options need its name as their database.
    schema_ = std::make_unique<quillon_test::Schema>(*o, "quillon_t_model");
    o->database = schema_->Name();
    // Fixes the zone in which DATETIME texts are read and written, so the expected +08:00 does not
    // depend on the machine running the tests.
    o->zone = base::mysql::Zone::ByName("Asia/Shanghai");
    pool_ = base::mysql::Pool::Open(*o);
    pool_->Exec(std::string("CREATE TABLE t_machine (") + kModelColumns +
                ", name VARCHAR(64) NOT NULL DEFAULT '', ip VARCHAR(64) NOT NULL DEFAULT '', "
                "status TINYINT NOT NULL DEFAULT 0, remark VARCHAR(255) NOT NULL DEFAULT '', "
                "env_id BIGINT UNSIGNED NOT NULL DEFAULT 0)");
    pool_->Exec(std::string("CREATE TABLE t_sys_account (") + kModelColumns +
                ", username VARCHAR(255) NOT NULL DEFAULT '', password VARCHAR(255) NOT NULL DEFAULT '', "
                "status TINYINT NOT NULL DEFAULT 0, last_login_time DATETIME NULL)");
  }

  // 25 machines of status 1 (ids 1..25, names m01..m25), then 3 of status 2.
  void Seed25() {
    // Names are padded to two digits so that sorting by name gives the same order as sorting by
    // id.
    for (int i = 1; i <= 28; ++i) {
      rt::Machine m;
      m.Name = (i < 10 ? "m0" : "m") + std::to_string(i);
      m.Status = i <= 25 ? 1 : 2;
      // Insert stores the generated id in the record, which the next line relies on. A failed
      // ASSERT in this helper leaves the helper alone; the calling test goes on.
      ASSERT_FALSE(Insert(*pool_, m));
      ASSERT_EQ(m.Id, static_cast<std::uint64_t>(i));
    }
  }
  static std::vector<std::uint64_t> Ids(const std::vector<rt::Machine>& list) {
    std::vector<std::uint64_t> ids;
    for (const auto& m : list) ids.push_back(m.Id);
    return ids;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the pool before the schema
  // it is connected to.
  std::unique_ptr<quillon_test::Schema> schema_;
  std::shared_ptr<base::mysql::Pool> pool_;
};

}  // namespace

TEST_F(RepositoryTest, GetPageAndGetPageBySqlAgreeOnTheThirdPage) {
  Seed25();
  rt::Machine cond;
  // Being the one non-zero field, this makes the condition status = 1, which 25 of the 28 rows
  // meet.
  cond.Status = 1;
  std::vector<rt::Machine> list;
  // Page 3 of size 10 skips 20 rows. With ids running down from 25, that leaves 5 to 1, while
  // Total still counts every match.
  auto page = GetPage(*pool_, PageParam{3, 10}, cond, list);
  EXPECT_EQ(page.Total, 25);
  EXPECT_EQ(Ids(page.List), (std::vector<std::uint64_t>{5, 4, 3, 2, 1}));
  EXPECT_EQ(Ids(list), Ids(page.List));

  const std::string sql = "SELECT * FROM t_machine WHERE status = ? ORDER BY id DESC";
  std::vector<rt::Machine> bySql;
  auto p3 = GetPageBySql(*pool_, sql, PageParam{3, 10}, bySql, 1);
  EXPECT_EQ(p3.Total, 25);
  EXPECT_EQ(Ids(p3.List), (std::vector<std::uint64_t>{5, 4, 3, 2, 1}));
  EXPECT_EQ(p3.List[0].Name, "m05");
  // Reuses the same list for page 2, which skips 10 rows and so holds ids 15 to 6.
  auto p2 = GetPageBySql(*pool_, sql, PageParam{2, 10}, bySql, 1);
  EXPECT_EQ(Ids(p2.List), (std::vector<std::uint64_t>{15, 14, 13, 12, 11, 10, 9, 8, 7, 6}));

  // A given order replaces the default of id descending, so the first two rows are now the lowest
  // ids.
  auto byName = GetPage(*pool_, PageParam{1, 2}, cond, list, {"name asc"});
  EXPECT_EQ(Ids(byName.List), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(RepositoryTest, PageCountStatementIsBuiltFromTheColumnList) {
  // The column list is replaced and the text from the space before FROM onwards is kept as it is,
  // hence the two spaces after "total".
  EXPECT_EQ(detail::PageCountSql("SELECT * FROM t_sys_account "), "SELECT COUNT(*) AS total  FROM t_sys_account ");
  EXPECT_EQ(detail::PageCountSql("SELECT a.id, a.name FROM t a WHERE a.x = ?"),
            "SELECT COUNT(*) AS total  FROM t a WHERE a.x = ?");
  // The keywords are matched in upper case, so this statement gives no count statement at all.
  EXPECT_FALSE(detail::PageCountSql("select * from t"));
  // The offset is (3 - 1) * 10 = 20, written before the page size.
  EXPECT_EQ(detail::PageLimitSql("SELECT * FROM t", PageParam{3, 10}), "SELECT * FROM t LIMIT 20, 10");
}

TEST_F(RepositoryTest, EmptyPageIsTotalZeroAndAnEmptyList) {
  Seed25();
  rt::Machine cond;
  // The table is filled, so the empty result comes from the condition and not from missing data.
  cond.Name = "nothing like this";
  std::vector<rt::Machine> list;
  auto page = GetPage(*pool_, PageParam{1, 10}, cond, list);
  EXPECT_EQ(boost::json::serialize(ToJson(page)), R"({"total":0,"list":[]})");
  auto bySql = GetPageBySql(*pool_, "SELECT * FROM t_machine WHERE name = ?", PageParam{1, 10}, list, cond.Name);
  EXPECT_EQ(boost::json::serialize(ToJson(bySql)), R"({"total":0,"list":[]})");
}

// The page readers raise the storage error with the driver's text and number, never user text
// (the request layer answers it as 400 "查询失败": tests/ctx/handle_test.cpp).
TEST_F(RepositoryTest, FailingPageQueryRaisesTheStorageError) {
  Seed25();
  std::vector<rt::BrokenVO> broken;
  rt::Machine cond;
  // Written out instead of using EXPECT_THROW because the error's number and text are examined
  // too.
  try {
    (void)GetPage(*pool_, PageParam{1, 10}, cond, broken);
    FAIL() << "a page over a missing column succeeded";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.Code(), 1054u) << e.what();  // ER_BAD_FIELD_ERROR
    EXPECT_NE(std::string(e.what()).find("no_such_column"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(broken.empty());
  std::vector<rt::Machine> list;
  // The count statement does not name the column list, so only the page query fails.
  EXPECT_THROW(GetPageBySql(*pool_, "SELECT no_such FROM t_machine WHERE status = ?", PageParam{1, 10}, list, 1),
               StoreError);
  // A failed count is a failed page, not an empty one (a database that is down has rows still).
  EXPECT_THROW(GetPageBySql(*pool_, "SELECT * FROM t_machine WHERE no_such = ?", PageParam{1, 10}, list, 1),
               StoreError);
  // An order term is a column name and a direction, not a bound value, so text that goes beyond
  // that is refused.
  EXPECT_THROW(GetPage(*pool_, PageParam{1, 10}, rt::Machine{}, list, {"name; DROP TABLE t_machine"}), StoreError);
  // A statement the count cannot be made of is refused, not read as an empty page.
  EXPECT_THROW(GetPageBySql(*pool_, "select * from t_machine", PageParam{1, 10}, list), StoreError);
}

// Every reader without an error to return raises the storage error and leaves its list empty.
TEST_F(RepositoryTest, ListReadersRaiseTheStorageErrorInsteadOfAnEmptyList) {
  Seed25();
  rt::Machine cond;
  // Three rows match this condition, so an empty list afterwards can come only from the failure.
  cond.Status = 2;
  const std::vector<std::string> hostileOrder{"name; DROP TABLE t_machine"};
  // Each read starts from a list holding one stale row, which must be gone after the raise.
  auto raisesAndEmpties = [](const char* name, auto list, auto&& read) {
    SCOPED_TRACE(name);
    EXPECT_THROW(read(list), StoreError);
    EXPECT_TRUE(list.empty());
  };
  using Broken = std::vector<rt::BrokenVO>;
  using Machines = std::vector<rt::Machine>;
  // The three Broken reads fail on the missing column; the two Machines reads below have valid
  // columns and fail on the order term.
  raisesAndEmpties("ListBy", Broken{{}}, [&](auto& out) { ListBy(*pool_, cond, out); });
  raisesAndEmpties("ListByOrder", Broken{{}}, [&](auto& out) { ListByOrder(*pool_, cond, out); });
  raisesAndEmpties("GetByIdIn", Broken{{}}, [&](auto& out) { GetByIdIn(*pool_, rt::Machine{}, out, {1, 2}); });
  raisesAndEmpties("ListByOrder, a bad order term", Machines{{}},
                   [&](auto& out) { ListByOrder(*pool_, cond, out, hostileOrder); });
  raisesAndEmpties("GetByIdIn, a bad order term", Machines{{}},
                   [&](auto& out) { GetByIdIn(*pool_, rt::Machine{}, out, {1}, hostileOrder); });
  // A count over a table that is not there.
  pool_->Exec("DROP TABLE t_sys_account");
  // A missing table must raise and not count as 0, which a caller could not tell from an empty
  // table.
  try {
    (void)CountBy(*pool_, rt::Account{});
    FAIL() << "a count over a missing table gave a number";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.Code(), 1146u) << e.what();  // ER_NO_SUCH_TABLE
  }
  EXPECT_EQ(CountBy(*pool_, rt::Machine{}), 28) << "the table survived the hostile order term";
}

TEST_F(RepositoryTest, InsertGetAndNotFoundIsOneSharedError) {
  rt::Machine m;
  m.Name = "web";
  m.IP = "10.0.0.1";
  m.EnvId = 3;
  // Has to come before Insert: while Id is still 0 the record counts as new and gets its creator
  // and create time.
  m.SetBaseInfo(LoginAccount{1, "admin"});
  ASSERT_FALSE(Insert(*pool_, m));
  EXPECT_EQ(m.Id, 1u);

  rt::Machine got;
  ASSERT_FALSE(GetById(*pool_, got, m.Id));
  EXPECT_EQ(got.Name, "web");
  EXPECT_EQ(got.IP, "10.0.0.1");
  EXPECT_EQ(got.EnvId, 3u);
  EXPECT_EQ(got.Creator, "admin");
  ASSERT_TRUE(got.CreateTime);
  // DATETIME keeps whole seconds.
  EXPECT_EQ(got.CreateTime->UnixMicros() / 1'000'000, m.CreateTime->UnixMicros() / 1'000'000);

  // With a column list just those columns are read, and the other members keep their defaults.
  rt::Machine onlyName;
  ASSERT_FALSE(GetById(*pool_, onlyName, m.Id, {"name"}));
  EXPECT_EQ(onlyName.Name, "web");
  EXPECT_EQ(onlyName.IP, "");

  rt::Machine missing;
  rt::Account missingAccount;
  // Both lookups give the same error value for different record types, so a caller needs a single
  // comparison to recognise a missing row.
  EXPECT_EQ(GetById(*pool_, missing, 99), ErrRecordNotFound);
  missingAccount.Username = "nobody";
  EXPECT_EQ(GetBy(*pool_, missingAccount), ErrRecordNotFound);
  EXPECT_TRUE(GetById(*pool_, missing, 1, {"name; DROP TABLE t_machine"}));  // a column list is names only
  // Row 1 exists, so this failure is about the column list and must not look like a missing row.
  EXPECT_NE(GetById(*pool_, missing, 1, {"name; DROP TABLE t_machine"}), ErrRecordNotFound);

  // GetBy uses one record for both purposes: its non-zero fields form the condition, and the row
  // found is then read into it.
  rt::Machine byCond;
  byCond.IP = "10.0.0.1";
  ASSERT_FALSE(GetBy(*pool_, byCond));
  EXPECT_EQ(byCond.Id, 1u);
  EXPECT_EQ(byCond.Name, "web");
}

TEST_F(RepositoryTest, UpdateByIdWritesOnlyNonZeroFields) {
  rt::Machine m;
  m.Name = "db";
  m.Remark = "keep me";
  m.Status = 1;
  ASSERT_FALSE(Insert(*pool_, m));

  // Status stays 0 here and is therefore not written either, which is why the stored 1 is still
  // expected below.
  rt::Machine change;
  change.Id = m.Id;
  change.Name = "db-renamed";
  change.Remark = "";  // empty: left as stored
  ASSERT_FALSE(UpdateById(*pool_, change));
  rt::Machine got;
  ASSERT_FALSE(GetById(*pool_, got, m.Id));
  EXPECT_EQ(got.Name, "db-renamed");
  EXPECT_EQ(got.Remark, "keep me");
  EXPECT_EQ(got.Status, 1);

  // Without an id the update would have no WHERE clause, so it is refused before it can touch
  // every row.
  rt::Machine noId;
  noId.Name = "x";
  EXPECT_EQ(UpdateById(*pool_, noId), ErrMissingWhereClause);
}

TEST_F(RepositoryTest, DeleteByConditionRefusesAnAllZeroCondition) {
  Seed25();
  rt::Machine none;
  // No non-zero field means no WHERE clause, which would delete all 28 rows. Counting with the
  // same empty condition is allowed and shows that none went.
  EXPECT_EQ(DeleteByCondition(*pool_, none), ErrMissingWhereClause);
  EXPECT_EQ(CountBy(*pool_, rt::Machine{}), 28);

  rt::Machine twos;
  twos.Status = 2;
  EXPECT_FALSE(DeleteByCondition(*pool_, twos));
  EXPECT_EQ(CountBy(*pool_, rt::Machine{}), 25);
  // The empty record names the table and the id picks the row, which takes the count from 25 to
  // 24.
  EXPECT_FALSE(DeleteById(*pool_, rt::Machine{}, 25));
  EXPECT_EQ(CountBy(*pool_, rt::Machine{}), 24);
  // Zero values that must take part in a condition go through ExecSql.
  std::uint64_t affected = 99;
  // A record cannot express env_id = 0, since zero fields are left out of its condition. The 24
  // rows left have env_id 0 and status 1, so all go; affected started at 99 to show that it is
  // really set.
  EXPECT_FALSE(ExecSql(*pool_, "DELETE FROM t_machine WHERE env_id = ? AND status = ?", &affected, 0, 1));
  EXPECT_EQ(affected, 24u);
}

TEST_F(RepositoryTest, QuotesAndPercentInValuesAreData) {
  // "100%" and "100x" stand together on purpose: if the percent sign worked as a wildcard in an
  // equality condition, the search below would find both.
  for (const char* name : {"o'brien", "100%", "100x", "plain", "a\\' OR 1=1 -- "}) {
    rt::Account a;
    a.Username = name;
    a.Password = "p";
    ASSERT_FALSE(Insert(*pool_, a));
  }
  rt::Account exact;
  exact.Username = "100%";
  std::vector<rt::Account> found;
  ListBy(*pool_, exact, found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Username, "100%");

  // The account list filter: a LIKE pattern passed as a bound value.
  const std::string sql = "SELECT * FROM t_sys_account WHERE username LIKE ?";
  std::vector<rt::Account> page;
  EXPECT_EQ(GetPageBySql(*pool_, sql, PageParam{1, 10}, page, std::string("%'%")).Total, 2);  // o'brien and the last
  // The quotes are part of the bound pattern, and no stored name contains that text, so nothing
  // matches.
  EXPECT_EQ(GetPageBySql(*pool_, sql, PageParam{1, 10}, page, std::string("%' OR '1'='1%")).Total, 0);
  // The C++ literal yields two backslashes, and LIKE reads a doubled backslash as one, which
  // matches the single backslash in the stored name.
  EXPECT_EQ(GetPageBySql(*pool_, sql, PageParam{1, 10}, page, std::string("%a\\\\' OR 1=1 -- %")).Total, 1);
  rt::Account hostile;
  hostile.Username = "x' OR '1'='1";
  EXPECT_EQ(CountBy(*pool_, hostile), 0);
  // Deleting nothing is a success, not a missing record; the five rows counted next show that the
  // quoted text stayed a value.
  EXPECT_EQ(DeleteByCondition(*pool_, hostile), Err());
  EXPECT_EQ(CountBy(*pool_, rt::Account{}), 5);
}

TEST_F(RepositoryTest, ViewRecordsSelectOnlyTheirOwnColumns) {
  Seed25();
  rt::Machine cond;
  cond.Status = 2;
  std::vector<rt::MachineVO> views;
  // The condition record decides the table and the list's element type decides the columns.
  ListBy(*pool_, cond, views);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].Name, "m26");

  // The list still holds three rows from the read before, so a size of 3 also shows that rows are
  // replaced and not appended.
  ListByOrder(*pool_, cond, views);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].Id, 28u);  // id desc when no order is given

  std::vector<rt::MachineVO> byIds;
  // The ids are given out of order to show that the order term, not the id list, determines the
  // sequence.
  GetByIdIn(*pool_, rt::Machine{}, byIds, {3, 1, 2}, {"id asc"});
  ASSERT_EQ(byIds.size(), 3u);
  EXPECT_EQ(byIds[0].Id, 1u);
  EXPECT_EQ(byIds[2].Name, "m03");

  // A view field that is no column of the table is named in the SELECT, so the read fails
  // (and the list stays empty) instead of quietly reading every column.
  std::vector<rt::BrokenVO> broken{rt::BrokenVO{}};
  EXPECT_THROW(ListBy(*pool_, cond, broken), StoreError);
  EXPECT_TRUE(broken.empty());

  std::vector<rt::Machine> none;
  EXPECT_THROW(ListByOrder(*pool_, cond, none, {"name; DROP TABLE t_machine"}), StoreError);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(CountBy(*pool_, rt::Machine{}), 28);
}

TEST_F(RepositoryTest, RowsMapByColumnNameOrAlias) {
  pool_->Exec("INSERT INTO t_machine (name, create_time, creator) VALUES ('n1', '2024-01-02 15:04:05', 'ann')");
  std::vector<rt::CreatedVO> rows;
  // Aliases may be spelled like the column or like the member, in any case: CreateTime and CREATOR
  // both find their fields. The column "extra" has no field and is ignored.
  ASSERT_FALSE(GetListBySql2Model(*pool_, 
      "SELECT m.name AS name, m.create_time AS CreateTime, m.creator AS CREATOR, 1 AS extra FROM t_machine m "
      "WHERE m.name = ?",
      rows, "n1"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "n1");
  EXPECT_EQ(rows[0].Creator, "ann");
  // DATETIME texts are read in the connection's zone (here Asia/Shanghai) and written with it.
  EXPECT_EQ(boost::json::serialize(ToJson(rows[0])),
            R"({"name":"n1","createTime":"2024-01-02T15:04:05+08:00","creator":"ann"})");
  // This reader returns its error instead of raising it, and it too must drop the row left from
  // the first query.
  EXPECT_TRUE(GetListBySql2Model(*pool_, "SELECT nope FROM t_machine", rows));
  EXPECT_TRUE(rows.empty());
}

TEST_F(RepositoryTest, DateTimesKeepTheirInstantThroughTheDatabase) {
  rt::Account a;
  a.Username = "t";
  a.LastLoginTime = DateTime::ParseRfc3339("2024-06-30T23:59:58Z");  // 07:59:58 next day in Shanghai
  ASSERT_FALSE(Insert(*pool_, a));
  // Reads the raw texts without the record mapping: the time is stored as Shanghai local time, and
  // the unset one as NULL.
  EXPECT_EQ(pool_->Exec("SELECT last_login_time, create_time FROM t_sys_account").rows[0],
            (base::mysql::Row{"2024-07-01 07:59:58", std::nullopt}));
  rt::Account got;
  ASSERT_FALSE(GetById(*pool_, got, a.Id));
  ASSERT_TRUE(got.LastLoginTime);
  EXPECT_EQ(got.LastLoginTime->ToRfc3339(), "2024-07-01T07:59:58+08:00");
  // The values carry different offsets, Z and +08:00, so equality has to compare the instant and
  // not the written form.
  EXPECT_EQ(*got.LastLoginTime, *a.LastLoginTime);
  EXPECT_FALSE(got.CreateTime);
  auto json = ToJson(got);
  EXPECT_TRUE(json.as_object().at("createTime").is_null());
  EXPECT_FALSE(json.as_object().contains("password"));
}

TEST_F(RepositoryTest, TxRollsBackOnAReturnedErrorAndOnARaisedFailure) {
  int thirdCalls = 0;
  // Builds a step that inserts one machine. The name is captured by value, as the step runs later,
  // inside Tx.
  auto insertStep = [](const char* name) {
    return [name](TxHandle& tx) -> Err {
      rt::Machine m;
      m.Name = name;
      return Insert(tx, m);
    };
  };
  // The steps run in order until one returns an error: the first insert is undone and the third
  // step never starts, which the counter shows.
  Err err = Tx(*pool_, insertStep("first"), [](TxHandle&) { return Err::New("second failed"); },
               [&](TxHandle& tx) -> Err {
                 ++thirdCalls;
                 return {};
               });
  EXPECT_EQ(err.Error(), "second failed");
  EXPECT_EQ(thirdCalls, 0);
  EXPECT_EQ(CountBy(*pool_, rt::Machine{}), 0);

  // An exception thrown in a step does not leave Tx; it comes back as the returned error with the
  // same text, after the rollback.
  err = Tx(*pool_, insertStep("first"), [](TxHandle&) -> Err { throw base::biz::NewBizErr("x"); });
  EXPECT_EQ(err.Error(), "x");
  EXPECT_EQ(CountBy(*pool_, rt::Machine{}), 0);

  // The same holds for a standard exception, here from a step that returns nothing. Steps may
  // return an Err or void.
  err = Tx(*pool_, insertStep("first"), [](TxHandle&) { throw std::runtime_error("boom"); });
  EXPECT_EQ(err.Error(), "boom");
  EXPECT_EQ(CountBy(*pool_, rt::Machine{}), 0);

  // Steps see each other's writes; the pool outside sees them only after the commit.
  std::int64_t seenInside = -1;
  // The third step counts through the transaction's own handle and so sees both uncommitted rows.
  // Starting from -1 makes a step that never ran show up.
  err = Tx(*pool_, insertStep("a"), insertStep("b"), [&](TxHandle& tx) { seenInside = CountBy(tx, rt::Machine{}); });
  EXPECT_FALSE(err) << err.Error();
  EXPECT_EQ(seenInside, 2);
  EXPECT_EQ(CountBy(*pool_, rt::Machine{}), 2);
}

TEST_F(RepositoryTest, OperationsRecoverAfterTheirConnectionsAreKilled) {
  Seed25();
  // A second pool with the same options, so the KILL is sent from a connection other than the one
  // it ends.
  auto admin = base::mysql::Pool::Open(pool_->options());
  // Finds the server's id of the connection that the pool has just used, so the KILL hits one the
  // pool already holds.
  auto ids = pool_->Exec("SELECT CONNECTION_ID()");
  admin->Exec("KILL ?", {std::stoull(*ids.rows[0][0])});
  rt::Machine m;
  // The caller must notice nothing: the read succeeds at the first call, with no retry in the
  // test.
  EXPECT_FALSE(GetById(*pool_, m, 7));
  EXPECT_EQ(m.Name, "m07");
  rt::Machine cond;
  cond.Status = 1;
  std::vector<rt::Machine> list;
  EXPECT_EQ(GetPage(*pool_, PageParam{1, 10}, cond, list).Total, 25);
}
