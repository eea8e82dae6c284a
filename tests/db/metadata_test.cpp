// Table and column metadata, completion hints and saved SQL over HTTP.
#include <gtest/gtest.h>

#include <set>

#include "db_fixture.hpp"

namespace db_test {
namespace {

using Strings = std::vector<std::string>;

// Checks the table list, column list, completion hints and saved SQL that the server returns for a
// registered database. DbMetadata sends its reads as Bob against records pointing at prepared
// schemas, and compares JSON sizes, keys and order, as well as the error texts for bad ids.
// DbSavedSql writes and reads one path with different tokens, then counts rows in t_db_sql to tell
// an update from an insert. Triggers on that table make a write fail after the form has been
// accepted.
class DbMetadata : public DbApiTest {
 protected:
  Answer Meta(std::uint64_t id, const std::string& what, const std::vector<std::pair<std::string, std::string>>& q = {}) {
    return S().Get("/api/dbs/" + std::to_string(id) + "/" + what, q, S().BobToken());
  }
};

TEST_F(DbMetadata, FiftyOfEightyTablesAreListedAndHinted) {
  const std::uint64_t id = S().Register(S().Schemas().many);
  Answer tables = Meta(id, "t-metadata");
  ASSERT_EQ(tables.Code(), 200) << tables.body;
  const auto& rows = tables.Data().as_array();
  ASSERT_EQ(rows.size(), 50u);
  const auto& first = rows.at(0).as_object();
  EXPECT_TRUE(first.contains("tableName") && first.contains("tableComment") && first.contains("createTime"))
      << tables.body;
  EXPECT_EQ(first.size(), 4u) << "engine under the label the server gives it";
  // Sets drop the order, so the comparison below asks only for the same names. Two queries that
  // each cut the tables at fifty in a different order would fail it.
  std::set<std::string> listed;
  for (const auto& r : rows) listed.emplace(r.at("tableName").as_string());

  Answer hints = Meta(id, "hint-tables");
  ASSERT_EQ(hints.Code(), 200) << hints.body;
  const auto& map = hints.Data().as_object();
  std::set<std::string> hinted;
  for (const auto& [table, columns] : map) hinted.emplace(table);
  EXPECT_EQ(hinted, listed) << "hints for exactly the listed tables";
  const auto& cols = map.begin()->value().as_array();
  ASSERT_EQ(cols.size(), 2u);
  // A hint is the column name, two spaces and the type in brackets; id has a second bracket and
  // name has none. The type includes the display width, so a server that reports plain bigint
  // fails here.
  EXPECT_EQ(cols[0].as_string(), "id  [bigint(20)][主键]");
  EXPECT_EQ(cols[1].as_string(), "name  [varchar(32)]");
}

TEST_F(DbMetadata, ColumnsOfOneTableInOrdinalOrder) {
  const std::uint64_t id = S().Register(S().Schemas().main);
  Answer a = Meta(id, "c-metadata", {{"tableName", "t_types"}});
  ASSERT_EQ(a.Code(), 200) << a.body;
  const auto& rows = a.Data().as_array();
  ASSERT_EQ(rows.size(), 26u);
  const auto& idRow = rows[0].as_object();
  EXPECT_EQ(idRow.at("tableName").as_string(), "t_types");
  EXPECT_EQ(idRow.at("columnName").as_string(), "id");
  EXPECT_EQ(idRow.at("columnType").as_string(), "bigint(20)");
  EXPECT_EQ(idRow.at("columnComment").as_string(), "主键");
  EXPECT_EQ(idRow.at("columnKey").as_string(), "PRI");
  EXPECT_EQ(idRow.size(), 6u) << a.body;
  EXPECT_EQ(rows.back().at("columnName").as_string(), "n_null");

  // A name is a bound value, never SQL.
  for (const char* name : {"no_such_table", "t_types' OR '1'='1", "t_types,t_user"}) {
    // Pasted into the SQL, the second name would turn the condition true for other tables, and the
    // third could be read as a list of two. As a plain value neither matches a table, so the
    // answer is an empty array and not an error.
    Answer none = Meta(id, "c-metadata", {{"tableName", name}});
    ASSERT_EQ(none.Code(), 200) << none.body;
    EXPECT_EQ(boost::json::serialize(none.Data()), "[]") << name;
  }
  EXPECT_EQ(Meta(id, "c-metadata").Msg(), "tableName不能为空");
  EXPECT_EQ(S().Get("/api/dbs/abc/c-metadata", {}, S().BobToken()).Msg(), "tableName不能为空") << "checked before dbId";
  // The same bad id now gets its own error, because tableName is present.
  EXPECT_EQ(S().Get("/api/dbs/abc/c-metadata", {{"tableName", "t"}}, S().BobToken()).Msg(), "dbId错误");
}

TEST_F(DbMetadata, ASchemaWithoutTables) {
  const std::uint64_t id = S().Register(S().Schemas().empty);
  // Compares the whole body so that an empty result stays [] here and {} below; null would fail.
  EXPECT_EQ(boost::json::serialize(Meta(id, "t-metadata").json), R"({"code":200,"msg":"success","data":[]})");
  EXPECT_EQ(boost::json::serialize(Meta(id, "hint-tables").json), R"({"code":200,"msg":"success","data":{}})");
}

TEST_F(DbMetadata, UnreachableOrUnknownDatabases) {
  EXPECT_EQ(S().Get("/api/dbs/0/t-metadata", {}, S().BobToken()).Msg(), "dbId错误");
  EXPECT_EQ(S().Get("/api/dbs/424242/hint-tables", {}, S().BobToken()).Msg(), "数据库信息不存在");
  const auto& o = S().AdminOptions();
  // Inserted by SQL because a save tests the connection first and would refuse this password. It
  // is sealed, so it can be opened and the refusal comes from MySQL itself.
  const std::uint64_t wrong = S().InsertRow(o.host, o.port, S().Schemas().main, S().Secrets().Seal("wrong"));
  Answer a = Meta(wrong, "t-metadata");
  EXPECT_TRUE(a.Msg().starts_with("数据库连接失败: Error 1045")) << a.body;
}

class DbSavedSql : public DbApiTest {
 protected:
  Answer Save(std::uint64_t id, const std::string& body, const std::string& token) {
    return S().Call("POST", "/api/dbs/" + std::to_string(id) + "/sql", token, body);
  }
  Answer Read(std::uint64_t id, const std::string& token) {
    return S().Call("GET", "/api/dbs/" + std::to_string(id) + "/sql", token);
  }
};

TEST_F(DbSavedSql, OneTextPerUserDatabaseAndType) {
  const std::uint64_t id = S().Register(S().Schemas().main);
  EXPECT_EQ(boost::json::serialize(Read(id, S().AdminToken()).json), R"({"code":200,"msg":"success","data":null})");

  ASSERT_EQ(Save(id, R"({"Sql":"select 1","Type":1})", S().AdminToken()).Code(), 200);
  ASSERT_EQ(Save(id, R"({"sql":"select 2","type":1})", S().AdminToken()).Code(), 200);
  ASSERT_EQ(Save(id, R"({"sql":"bob's","type":1})", S().BobToken()).Code(), 200);
  ASSERT_EQ(Save(id, R"({"sql":"type two","type":2})", S().AdminToken()).Code(), 200);
  // Four saves leave three rows: the admin's second text of type 1 replaced the first, while Bob's
  // text and the admin's type 2 have rows of their own.
  EXPECT_EQ(*S().Console("SELECT count(*) FROM t_db_sql").rows[0][0], "3");

  Answer mine = Read(id, S().AdminToken());
  ASSERT_EQ(mine.Code(), 200) << mine.body;
  const auto& row = mine.Data().as_object();
  // The type 2 text was saved later, yet the read answers with type 1.
  EXPECT_EQ(row.at("sql").as_string(), "select 2");
  EXPECT_EQ(row.at("type").to_number<int>(), 1);
  EXPECT_EQ(row.at("db_id").to_number<std::uint64_t>(), id);
  EXPECT_EQ(row.at("creatorId").to_number<std::uint64_t>(), DbConsole::kAdminId);
  std::vector<std::string> keys;
  for (const auto& kv : row) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (Strings{"id", "createTime", "creatorId", "creator", "updateTime", "modifierId", "modifier", "db_id",
                           "type", "sql"}));
  EXPECT_EQ(Read(id, S().BobToken()).Data().at("sql").as_string(), "bob's");
}

TEST_F(DbSavedSql, BadSavesAreRefused) {
  const std::uint64_t id = S().Register(S().Schemas().main);
  EXPECT_EQ(Save(id, R"({"sql":"x"})", S().AdminToken()).Msg(),
            "Key: 'DbSqlSaveForm.Type' Error:Field validation for 'Type' failed on the 'required' tag");
  EXPECT_EQ(Save(id, R"({"type":1})", S().AdminToken()).Msg(),
            "Key: 'DbSqlSaveForm.Sql' Error:Field validation for 'Sql' failed on the 'required' tag");
  EXPECT_EQ(Save(424242, R"({"sql":"x","type":1})", S().AdminToken()).Msg(), "该数据库信息不存在");
  EXPECT_EQ(Save(0, R"({"sql":"x","type":1})", S().AdminToken()).Msg(), "dbId错误");
  EXPECT_EQ(*S().Console("SELECT count(*) FROM t_db_sql").rows[0][0], "0");
}

TEST_F(DbSavedSql, AFailedWriteIsReportedNotAnsweredAsSuccess) {
  const std::uint64_t id = S().Register(S().Schemas().main);
  // The trigger lets the form and the database check succeed and fails just the INSERT, so what is
  // tested is the handling of the write error.
  S().Console("CREATE TRIGGER t_db_sql_no_insert BEFORE INSERT ON t_db_sql FOR EACH ROW "
              "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'inserts refused'");
  Answer a = Save(id, R"({"sql":"select 1","type":1})", S().AdminToken());
  EXPECT_EQ(a.Code(), 400);
  EXPECT_EQ(a.Msg(), "保存sql失败");
  EXPECT_NE(S().LogText().find("inserts refused"), std::string::npos);

  // A row has to exist before the next trigger matters, since it takes a second save of the same
  // user, database and type to run an UPDATE.
  S().Console("DROP TRIGGER t_db_sql_no_insert");
  ASSERT_EQ(Save(id, R"({"sql":"select 1","type":1})", S().AdminToken()).Code(), 200);
  S().Console("CREATE TRIGGER t_db_sql_no_update BEFORE UPDATE ON t_db_sql FOR EACH ROW "
              "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'updates refused'");
  EXPECT_EQ(Save(id, R"({"sql":"select 2","type":1})", S().AdminToken()).Msg(), "保存sql失败");
  EXPECT_EQ(Read(id, S().AdminToken()).Data().at("sql").as_string(), "select 1");
}

}  // namespace
}  // namespace db_test
