// The database registry over HTTP: saving only after a test connection, identity, edits that
// reach the next request, deletes with their saved SQL, the list, and passwords at rest.
#include <gtest/gtest.h>

#include "base/utils/secret.hpp"
#include "db_fixture.hpp"

namespace db_test {
namespace {

// Drives the registry through POST, GET and DELETE on /api/dbs and checks the result in three
// places: the answer, the t_db and t_db_sql tables, and the log. A save is expected to obey the
// form rules, test the connection before comparing host, port and database with the other records,
// and store the password sealed. An edit or delete must also drop the cached pool, or later
// queries would keep using the old connection settings. InsertRow and triggers set up states that
// the API itself would not produce.
class DbRegistry : public DbApiTest {
 protected:
  Answer Save(const boost::json::object& form, const std::string& token = {}) {
    // An empty token stands for the admin, so this helper cannot send a request without a token.
    return S().Call("POST", "/api/dbs", token.empty() ? S().AdminToken() : token, boost::json::serialize(form));
  }
  std::int64_t Rows() { return std::stoll(*S().Console("SELECT count(*) FROM t_db").rows[0][0]); }
  std::string CurrentSchema(std::uint64_t id) { return Column(S().Sql(id, "select database() d"), "d").at(0); }
};

TEST_F(DbRegistry, SavedPasswordIsSealedNeverListedNorLogged) {
  const std::uint64_t id = S().Register(S().Schemas().main);
  auto stored = *S().Console("SELECT password, network FROM t_db WHERE id = ?", {id}).rows[0][0];
  EXPECT_TRUE(base::utils::SecretBox::IsSealed(stored)) << "stored in the clear";
  EXPECT_EQ(S().Secrets().Open(stored), S().AdminOptions().password);
  EXPECT_EQ(*S().Console("SELECT network FROM t_db WHERE id = ?", {id}).rows[0][0], "tcp");

  Answer list = S().Call("GET", "/api/dbs", S().BobToken());
  ASSERT_EQ(list.Code(), 200) << list.body;
  const auto& row = list.Data().at("list").as_array().at(0).as_object();
  for (const char* key : {"id", "name", "host", "port", "type", "database", "username", "projectId", "project",
                          "env", "envId", "createTime", "creator", "creatorId"})
    EXPECT_TRUE(row.contains(key)) << key << " missing: " << list.body;
  EXPECT_EQ(row.size(), 14u) << "no password, no network: " << list.body;
  EXPECT_EQ(row.at("creator").as_string(), "admin");

  const std::string log = S().LogText();
  EXPECT_NE(log.find("保存数据库信息"), std::string::npos);
  EXPECT_NE(log.find(R"(--> {"Id":0,"name":"db","type":"mysql","host":")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("database":")" + S().Schemas().main + R"(","projectId":1,"envId":1,"project":"proj","env":"test"})"),
            std::string::npos)
      << "the form without its password, in field order: " << log;
  EXPECT_EQ(log.find(S().AdminOptions().password), std::string::npos) << "the password reached the log";
}

TEST_F(DbRegistry, FailedTestConnectionStoresNothingAndRunsBeforeTheIdentityCheck) {
  S().Register(S().Schemas().main);
  const std::int64_t before = Rows();

  // This form repeats the registered host, port and database and also has a wrong password. Were
  // identity checked first, the answer would be 该库已存在 instead of the connection error.
  auto wrong = S().Form(S().Schemas().main, "dup with a wrong password");
  wrong["password"] = "not-the-password";
  // Remembers the log length so that the search below starts at this save and cannot match an
  // older line.
  std::size_t logged = S().LogText().size();
  Answer a = Save(wrong);
  EXPECT_EQ(a.Code(), 400);
  EXPECT_EQ(a.Msg(), "数据库连接失败") << a.body;
  EXPECT_NE(S().LogText().find("Error 1045: Access denied", logged), std::string::npos) << "the cause is logged";
  EXPECT_EQ(S().LogText().find("not-the-password"), std::string::npos);

  auto other = S().Form(S().Schemas().main);
  other["type"] = "postgres";
  Answer b = Save(other);
  EXPECT_EQ(b.Msg(), "Open postgres failed, err:sql: unknown driver \"postgres\"\n") << b.body;

  // A good login with an unknown schema gets the same general answer as a wrong password; the log
  // tells them apart, with 1049 against 1045.
  auto unknownSchema = S().Form("quillon_t_mdb_nonexistent");
  logged = S().LogText().size();
  Answer c = Save(unknownSchema);
  EXPECT_EQ(c.Msg(), "数据库连接失败") << c.body;
  EXPECT_NE(S().LogText().find("Error 1049", logged), std::string::npos);
  EXPECT_EQ(Rows(), before);
}

TEST_F(DbRegistry, IdentityIsHostPortAndDatabase) {
  const std::uint64_t first = S().Register(S().Schemas().main, "first");
  // Same host and port as the first, so the differing database alone makes it a new record.
  const std::uint64_t second = S().Register(S().Schemas().other, "second");

  auto dup = S().Form(S().Schemas().main, "another name");
  dup["type"] = "mysql";
  Answer a = Save(dup);
  EXPECT_EQ(a.Code(), 400);
  EXPECT_EQ(a.Msg(), "该库已存在");

  // Editing a record and keeping its own identity is fine; taking another's is not.
  auto keep = S().Form(S().Schemas().main, "renamed");
  keep["id"] = first;
  EXPECT_EQ(Save(keep).Code(), 200);
  EXPECT_EQ(*S().Console("SELECT name FROM t_db WHERE id = ?", {first}).rows[0][0], "renamed");

  auto take = S().Form(S().Schemas().main, "second takes first's");
  take["Id"] = second;
  EXPECT_EQ(Save(take).Msg(), "该库已存在");
  EXPECT_EQ(Rows(), 2);

  // An edit of a record that is gone changes nothing and must not answer success.
  auto gone = S().Form(S().Schemas().empty);
  // The empty schema belongs to no record here, so the identity check has nothing to object to and
  // the refusal comes from the missing id. An UPDATE that matches no row is no SQL error, so the
  // lack of an error does not prove that the edit was stored.
  gone["id"] = second + 1000;
  EXPECT_EQ(Save(gone).Msg(), "数据库信息不存在");
  EXPECT_EQ(Rows(), 2);
}

TEST_F(DbRegistry, AnEditReachesTheNextRequest) {
  const std::uint64_t id = S().Register(S().Schemas().main);
  // This query opens the pool and puts it in the cache; without it the nullptr check after the
  // edit would prove nothing.
  EXPECT_EQ(CurrentSchema(id), S().Schemas().main);
  ASSERT_NE(S().Module().Pools().Find(id), nullptr);

  auto edit = S().Form(S().Schemas().other);
  edit["id"] = id;
  ASSERT_EQ(Save(edit).Code(), 200);
  EXPECT_EQ(S().Module().Pools().Find(id), nullptr) << "the edit must drop the cached pool";
  EXPECT_EQ(CurrentSchema(id), S().Schemas().other);
}

TEST_F(DbRegistry, LegacyClearTextRowsStillConnectAndForeignSealsFailClearly) {
  const auto& o = S().AdminOptions();
  const std::uint64_t legacy = S().InsertRow(o.host, o.port, S().Schemas().main, o.password);
  EXPECT_EQ(CurrentSchema(legacy), S().Schemas().main);

  // Sealed with another key, the text is recognised as sealed but cannot be opened. The expected
  // message shows that it is not sent to MySQL as a password, which would end in Error 1045.
  auto foreign = base::utils::SecretBox::DerivedFrom("some other key").Seal(o.password);
  const std::uint64_t id = S().InsertRow(o.host, o.port, S().Schemas().other, foreign);
  Answer a = S().Get("/api/dbs/" + std::to_string(id) + "/exec-sql", {{"sql", "select 1"}}, S().AdminToken());
  EXPECT_EQ(a.Code(), 400);
  EXPECT_EQ(a.Msg(), "数据库连接失败: the stored password cannot be read");
}

TEST_F(DbRegistry, DeleteTakesTheSavedSqlWithIt) {
  const std::uint64_t gone = S().Register(S().Schemas().main);
  const std::uint64_t kept = S().Register(S().Schemas().other);
  // Both databases get a saved text, so the delete can be seen to take one and leave the other.
  for (auto id : {gone, kept})
    ASSERT_EQ(S().Call("POST", "/api/dbs/" + std::to_string(id) + "/sql", S().AdminToken(), R"({"sql":"select 1","type":1})")
                  .Code(),
              200);
  S().Sql(gone, "select 1");  // opens its pool
  ASSERT_NE(S().Module().Pools().Find(gone), nullptr);

  Answer a = S().Call("DELETE", "/api/dbs/" + std::to_string(gone), S().AdminToken());
  ASSERT_EQ(a.Code(), 200) << a.body;
  EXPECT_EQ(S().Module().Pools().Find(gone), nullptr);
  EXPECT_EQ(S().Console("SELECT db_id FROM t_db_sql").rows.size(), 1u);
  EXPECT_EQ(*S().Console("SELECT db_id FROM t_db_sql").rows[0][0], std::to_string(kept));
  EXPECT_NE(S().LogText().find("删除数据库信息"), std::string::npos);

  EXPECT_EQ(S().Call("DELETE", "/api/dbs/999999", S().AdminToken()).Code(), 200) << "an unknown id is no failure";
  // Zero, a word and a negative number are all refused as ids, whereas 999999 is a valid id that
  // happens to have no record.
  for (const char* bad : {"0", "abc", "-3"}) {
    Answer b = S().Call("DELETE", std::string("/api/dbs/") + bad, S().AdminToken());
    EXPECT_EQ(b.Msg(), "删除sql失败") << bad;
  }
  EXPECT_EQ(S().Console("SELECT db_id FROM t_db_sql").rows.size(), 1u) << "id 0 must not remove anyone's SQL";
}

TEST_F(DbRegistry, AFailedDeleteOfTheRecordIsReported) {
  const std::uint64_t id = S().Register(S().Schemas().main);
  // Refuses the DELETE inside MySQL, so the record stays and the handler has to turn the error
  // into an answer. The text differs from the one for a bad id.
  S().Console("CREATE TRIGGER t_db_no_delete BEFORE DELETE ON t_db FOR EACH ROW "
              "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'deletes refused'");
  Answer a = S().Call("DELETE", "/api/dbs/" + std::to_string(id), S().AdminToken());
  EXPECT_EQ(a.Code(), 400);
  EXPECT_EQ(a.Msg(), "删除数据库信息失败");
  EXPECT_NE(S().LogText().find("deletes refused"), std::string::npos) << "the reason is logged";
  EXPECT_EQ(Rows(), 1);
}

TEST_F(DbRegistry, ListFiltersByProjectEnvironmentAndDatabaseTogether) {
  // ASSERT_EQ returns from the lambda and not from the test, and needs it to return void. After a
  // failed save the test goes on and the lists below come out short.
  auto put = [&](const std::string& db, int project, int env) {
    auto f = S().Form(db, db);
    f["projectId"] = project;
    f["envId"] = env;
    ASSERT_EQ(Save(f).Code(), 200);
  };
  put(S().Schemas().main, 1, 1);
  put(S().Schemas().other, 1, 2);
  put(S().Schemas().many, 2, 2);

  struct Case {
    std::string query;
    std::vector<std::string> names;  // newest first
  };
  const auto& m = S().Schemas();
  // Filters are joined with AND. Project 1 holds main and other, environment 2 holds other and
  // many, so asking for both leaves other. Zero and an empty string count as no filter, the key
  // Name works with a capital, and Password is ignored.
  const std::vector<Case> cases = {
      {"", {m.many, m.other, m.main}},
      {"?projectId=1", {m.other, m.main}},
      {"?envId=2", {m.many, m.other}},
      {"?projectId=1&envId=2", {m.other}},
      {"?projectId=0&envId=0&database=", {m.many, m.other, m.main}},
      {"?database=" + m.main, {m.main}},
      {"?projectId=2&database=" + m.main, {}},
      {"?Name=" + m.other, {m.other}},
      // A password filter would let a caller test guesses against rows kept in the clear.
      {"?Password=wrong", {m.many, m.other, m.main}},
  };
  for (const auto& c : cases) {
    Answer a = S().Call("GET", "/api/dbs" + c.query, S().BobToken());
    ASSERT_EQ(a.Code(), 200) << c.query << " " << a.body;
    std::vector<std::string> got;
    for (const auto& r : a.Data().at("list").as_array()) got.emplace_back(r.at("database").as_string());
    EXPECT_EQ(got, c.names) << c.query;
    EXPECT_EQ(a.Data().at("total").to_number<std::size_t>(), c.names.size()) << c.query;
  }
  EXPECT_EQ(S().Call("GET", "/api/dbs?envId=x", S().BobToken()).Msg(), "query param not int");
  EXPECT_EQ(S().Call("GET", "/api/dbs", "").Code(), 501);
}

TEST_F(DbRegistry, FormRulesNameTheFailingField) {
  struct Case {
    std::string field;
    boost::json::value value;
    std::string message;
  };
  // Zero and an empty string count as missing and fail 'required'. Port 70000 is present but
  // beyond 65535, the highest port number, so it fails 'max' instead.
  const std::vector<Case> cases = {
      {"name", "", "Key: 'DbForm.Name' Error:Field validation for 'Name' failed on the 'required' tag"},
      {"password", "", "Key: 'DbForm.Password' Error:Field validation for 'Password' failed on the 'required' tag"},
      {"port", 0, "Key: 'DbForm.Port' Error:Field validation for 'Port' failed on the 'required' tag"},
      {"port", 70000, "Key: 'DbForm.Port' Error:Field validation for 'Port' failed on the 'max' tag"},
      {"envId", 0, "Key: 'DbForm.EnvId' Error:Field validation for 'EnvId' failed on the 'required' tag"},
  };
  for (const auto& c : cases) {
    // A fresh form per round keeps an earlier bad value from causing the error.
    auto f = S().Form(S().Schemas().main);
    f[c.field] = c.value;
    Answer a = Save(f);
    EXPECT_EQ(a.Code(), 400) << c.field;
    EXPECT_EQ(a.Msg(), c.message);
  }
  EXPECT_EQ(Rows(), 0);
}

}  // namespace
}  // namespace db_test
