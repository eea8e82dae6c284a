// The Redis registry over HTTP: the save rules (test first, identity of host and database with 0
// a number like any other), passwords at rest and never shown, the list, and deletion.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/log_capture.hpp"
#include "redis/redis_fixture.hpp"
#include "support/free_port.hpp"
#include "support/eventually.hpp"

namespace {

using redis_test::Answer;
using redis_test::PrivateRedis;
using redis_test::RedisApiTest;
using redis_test::SilentListener;

// An empty password and an id of 0 are left out of the form altogether. Without an id the save
// adds a record; with one it edits that record.
std::string SaveBody(const std::string& host, int db, const std::string& password = {}, std::uint64_t id = 0,
                     std::uint64_t projectId = 1, std::uint64_t envId = 1) {
  boost::json::object b{{"host", host}, {"db", db}, {"projectId", projectId}, {"envId", envId}, {"project", "ops"},
                        {"env", "prod"}};
  if (!password.empty()) b["password"] = password;
  if (id != 0) b["id"] = id;
  return boost::json::serialize(b);
}

// A placeholder can stand for a value but not for a column name, so `col` is joined into the
// statement and must be a literal from the test. A missing row and a NULL give different texts, so
// a failed check shows which it was.
std::string Column(redis_test::Console& c, const std::string& col, std::uint64_t id) {
  auto r = c.Sql("SELECT " + col + " FROM t_redis WHERE id = ?", {id});
  return r.rows.empty() ? "(no row)" : r.rows[0][0].value_or("NULL");
}

class RedisRegistry : public RedisApiTest {};

TEST_F(RedisRegistry, TheTestConnectionRunsFirstAndAFailureStoresNothing) {
  const auto& s = C().Redis();
  // This record serves twice: it is the identity the duplicate at the end runs into, and it is the
  // single row the final count expects.
  ASSERT_NE(C().AddRedis(s.Plain(), 1), 0u);
  SilentListener silent;
  struct Case {
    std::string host;
    std::string password;
    std::string reason;  // a part of the logged cause; the answer names none
  };
  // Each case fails at a different point: the server demands a password, rejects a wrong one, is
  // not there, accepts but never answers, or the host text has no port to dial. The caller gets
  // the same message for all five, and only the log tells them apart.
  const std::vector<Case> cases = {
      {s.Auth(), "", "NOAUTH"},
      {s.Auth(), "not-the-password", "WRONGPASS"},
      {"127.0.0.1:" + std::to_string(quillon_test::FreePort()), "", "Connection refused"},
      {silent.Address(), "", "i/o timeout"},
      {"no-port-here", "", "has no port"},
  };
  for (const auto& c : cases) {
    // A new capture per case makes sure the reason found belongs to this request and not to an
    // earlier one.
    quillon_test::LogCapture log;
    Answer a = C().Call("POST", "/api/redis", SaveBody(c.host, 1, c.password));
    EXPECT_EQ(a.Code(), 400) << a.body;
    EXPECT_EQ(a.Msg(), "Redis连接失败") << a.Msg();
    EXPECT_NE(log.Text().find(c.reason), std::string::npos) << log.Text();
    // Searching for an empty string succeeds at position 0, so the check makes sense only for
    // cases with a password.
    if (!c.password.empty()) {
      EXPECT_EQ(log.Text().find(c.password), std::string::npos) << log.Text();
    }
  }
  // Also when the identity is a duplicate: the test comes first.
  Answer dup = C().Call("POST", "/api/redis", SaveBody(s.Plain(), 1, "a-password-the-server-does-not-have"));
  // Were the identity checked first, this would answer 该库已存在 instead.
  EXPECT_EQ(dup.Msg(), "Redis连接失败") << dup.Msg();
  EXPECT_EQ(C().Sql("SELECT count(*) FROM t_redis").rows[0][0], "1");
}

TEST_F(RedisRegistry, HostAndDatabaseNumberAreTheIdentityAndZeroIsANumber) {
  const std::string host = C().Redis().Plain();
  ASSERT_NE(C().AddRedis(host, 1), 0u);
  Answer again = C().Call("POST", "/api/redis", SaveBody(host, 1));
  EXPECT_EQ(again.Code(), 400);
  EXPECT_EQ(again.Msg(), "该库已存在");
  EXPECT_NE(C().AddRedis(host, 2), 0u) << "another database of the same server";
  // Database 0 does not "match any record on the host": it is a database of its own.
  const std::uint64_t zero = C().AddRedis(host, 0);
  // If 0 were treated as "not given", the lookup would match the records for databases 1 and 2 and
  // refuse this save.
  ASSERT_NE(zero, 0u);
  EXPECT_EQ(C().Call("POST", "/api/redis", SaveBody(host, 0)).Msg(), "该库已存在");
  // The rows are databases 1, 2 and 0; neither refused duplicate added one.
  EXPECT_EQ(C().Sql("SELECT count(*) FROM t_redis").rows[0][0], "3");
}

TEST_F(RedisRegistry, EditsKeepTheirOwnIdentityRefuseAnotherAndCanMoveToDatabaseZero) {
  const std::string host = C().Redis().Plain();
  const std::uint64_t one = C().AddRedis(host, 1);
  const std::uint64_t two = C().AddRedis(host, 2);
  ASSERT_NE(one, 0u);
  ASSERT_NE(two, 0u);

  // The identity is unchanged, so the duplicate check finds the very record being edited and has
  // to let it pass. Project 5 shows that the rest of the form was stored.
  Answer keep = C().Call("POST", "/api/redis", SaveBody(host, 1, "", one, 5, 6));
  ASSERT_EQ(keep.Code(), 200) << keep.body;
  EXPECT_EQ(Column(C(), "project_id", one), "5");

  // Database 2 belongs to the other record. The refusal must come before the update, so the row
  // still says 1.
  Answer clash = C().Call("POST", "/api/redis", SaveBody(host, 2, "", one));
  EXPECT_EQ(clash.Msg(), "该库已存在");
  EXPECT_EQ(Column(C(), "db", one), "1");

  Answer toZero = C().Call("POST", "/api/redis", SaveBody(host, 0, "", one));
  ASSERT_EQ(toZero.Code(), 200) << toZero.body;
  EXPECT_EQ(Column(C(), "db", one), "0") << "an edit to database 0 is stored, not skipped as empty";
  EXPECT_EQ(Column(C(), "modifier", one), "redisadmin");

  // No row has this id. An update that matches nothing is no error in SQL, so the service has to
  // notice it itself, and it must not insert a row either: the count stays at 2.
  Answer missing = C().Call("POST", "/api/redis", SaveBody(host, 5, "", 999999));
  EXPECT_EQ(missing.Msg(), "redis信息不存在") << "an edit of nothing must not answer success";
  EXPECT_EQ(C().Sql("SELECT count(*) FROM t_redis").rows[0][0], "2");
}

TEST_F(RedisRegistry, PasswordsAreSealedAtRestAndNeverShownOrLogged) {
  const auto& s = C().Redis();
  // The capture starts before the save, because the save is the request whose form carries the
  // password.
  quillon_test::LogCapture log;
  const std::uint64_t id = C().AddRedis(s.Auth(), 4, s.password);
  ASSERT_NE(id, 0u);
  const std::string stored = Column(C(), "password", id);
  // Three checks belong together: the column has the sealed prefix, does not contain the clear
  // text, and opens to the original with the console's own secret box.
  EXPECT_EQ(stored.rfind("enc:v1:", 0), 0u) << "stored sealed";
  EXPECT_EQ(stored.find(s.password), std::string::npos);
  EXPECT_EQ(C().OpenStored(stored), s.password);

  Answer list = C().Call("GET", "/api/redis");
  ASSERT_EQ(list.Code(), 200) << list.body;
  EXPECT_EQ(list.body.find(s.password), std::string::npos);
  // The sealed form must stay out of the list as well, not just the clear text.
  EXPECT_EQ(list.body.find("enc:v1:"), std::string::npos);

  // A key request connects with it.
  Answer scan = C().Call("GET", "/api/redis/" + std::to_string(id) + "/scan/0/10");
  EXPECT_EQ(scan.Code(), 200) << scan.body;

  const std::string text = log.Text();
  EXPECT_NE(text.find("保存redis信息"), std::string::npos) << text;
  // Finding the host proves the form really reached the log. Without that, the missing password
  // below would prove nothing.
  EXPECT_NE(text.find(s.Auth()), std::string::npos) << "the form is logged: " << text;
  EXPECT_EQ(text.find(s.password), std::string::npos) << text;
}

TEST_F(RedisRegistry, AnEditWithoutPasswordKeepsItForTheSameHostOnly) {
  const auto& s = C().Redis();
  const std::uint64_t id = C().AddRedis(s.Auth(), 4, s.password);
  ASSERT_NE(id, 0u);
  // Same host, no password: tested and stored with the stored one.
  Answer edit = C().Call("POST", "/api/redis", SaveBody(s.Auth(), 5, "", id));
  ASSERT_EQ(edit.Code(), 200) << edit.body;
  EXPECT_EQ(C().OpenStored(Column(C(), "password", id)), s.password);
  EXPECT_EQ(C().Call("GET", "/api/redis/" + std::to_string(id) + "/info").Code(), 200);

  // Another host: the stored password is not sent there, nor kept for it.
  PrivateRedis other;
  // The private server accepts a connection without a password, so the edit passes its test and
  // the empty column below shows that the old password was dropped.
  Answer moved = C().Call("POST", "/api/redis", SaveBody(other.Address(), 5, "", id));
  ASSERT_EQ(moved.Code(), 200) << moved.body;
  EXPECT_EQ(Column(C(), "password", id), "");
  EXPECT_EQ(Column(C(), "host", id), other.Address());

  // Moving back without the password fails its test connection.
  quillon_test::LogCapture log;
  // The move erased the stored password, so there is none to fall back on even for the original
  // host, and the server answers NOAUTH.
  Answer back = C().Call("POST", "/api/redis", SaveBody(s.Auth(), 5, "", id));
  EXPECT_EQ(back.Msg(), "Redis连接失败") << back.Msg();
  EXPECT_NE(log.Text().find("NOAUTH"), std::string::npos) << log.Text();
}

TEST_F(RedisRegistry, RowsStoredInTheClearStillConnect) {
  const auto& s = C().Redis();
  // The row is inserted directly, past the service that would seal the password, so the column
  // holds clear text. Opening a stored value must therefore accept text without the sealed prefix.
  auto r = C().Sql(
      "INSERT INTO t_redis (host, password, db, project_id, project, env_id, env) VALUES (?, ?, 4, 1, 'p', 1, 'e')",
      {s.Auth(), s.password});
  Answer info = C().Call("GET", "/api/redis/" + std::to_string(r.lastInsertId) + "/info");
  ASSERT_EQ(info.Code(), 200) << info.body;
  EXPECT_TRUE(info.Data().as_object().contains("Server"));
}

TEST_F(RedisRegistry, TheListFiltersByProjectAndEnvironmentAndShowsNoPassword) {
  const auto& s = C().Redis();
  // The database number doubles as a label for each record. Project and environment are 1/1, 1/2,
  // 2/2 and 1/1, so either filter alone and both together select different sets.
  C().AddRedis(s.Plain(), 1, "", 1, 1);
  C().AddRedis(s.Plain(), 2, "", 1, 2);
  C().AddRedis(s.Plain(), 3, "", 2, 2);
  C().AddRedis(s.Auth(), 4, s.password, 1, 1);

  // Returns the database numbers in the order the list gives them, so the comparisons check
  // sorting as well as filtering.
  auto dbs = [&](const std::string& query) {
    Answer a = C().Call("GET", "/api/redis" + query);
    EXPECT_EQ(a.Code(), 200) << a.body;
    std::vector<int> out;
    for (const auto& row : a.Data().at("list").as_array()) out.push_back(row.at("db").to_number<int>());
    return out;
  };
  EXPECT_EQ(dbs(""), (std::vector<int>{4, 3, 2, 1})) << "newest first";
  EXPECT_EQ(dbs("?projectId=1"), (std::vector<int>{4, 2, 1}));
  EXPECT_EQ(dbs("?projectId=1&envId=2"), (std::vector<int>{2}));
  EXPECT_EQ(dbs("?projectId=0&envId=0"), (std::vector<int>{4, 3, 2, 1})) << "0 filters nothing";
  EXPECT_EQ(dbs("?Db=3"), (std::vector<int>{3})) << "the query string binds onto the condition too";
  // Only record 4 has a password. If the parameter reached the condition, the list would shrink
  // and so reveal whether a guess was right; all four records show that it is ignored.
  EXPECT_EQ(dbs("?Password=" + s.password), (std::vector<int>{4, 3, 2, 1})) << "no guessing of passwords";
  // Four records at three a page leave one for the second page, the oldest.
  EXPECT_EQ(dbs("?pageNum=2&pageSize=3"), (std::vector<int>{1}));

  // Records 4 and 1 match, which gives the total of 2. Newest first puts record 4 at index 0, so
  // the row inspected is the one that has a password to hide.
  Answer a = C().Call("GET", "/api/redis?envId=1&projectId=1");
  const auto& row = a.Data().at("list").as_array().at(0).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : row) keys.emplace_back(kv.key());
  // The whole key list is compared, so any field added to the answer fails here until it is listed
  // on purpose.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "host", "db", "projectId", "project", "env", "envId", "createTime",
                                            "creator", "creatorId"}));
  EXPECT_EQ(row.at("creator").as_string(), "redisadmin");
  EXPECT_EQ(a.Data().at("total").to_number<int>(), 2);

  EXPECT_EQ(C().Call("GET", "/api/redis?envId=x").Msg(), "query param not int");
}

TEST_F(RedisRegistry, EditingSwitchesTheNextRequestToTheNewSettings) {
  const std::string host = C().Redis().Plain();
  // These connections go straight to databases 7 and 8, past the module. The same key holds a
  // different value in each, so the value read tells which database a request used.
  redis_test::RawRedis db7(C().Redis().host, C().Redis().port, "", 7), db8(C().Redis().host, C().Redis().port, "", 8);
  const std::string key = redis_test::KeyPrefix() + "which";
  db7.Must({"SET", key, "seven"});
  db8.Must({"SET", key, "eight"});
  const std::uint64_t id = C().AddRedis(host, 7);
  const std::string url = redis_test::Url("/api/redis/" + std::to_string(id) + "/string-value", key);
  // This first read also makes the module connect to database 7. Without it, the read after the
  // edit would not show that an existing client is replaced.
  EXPECT_EQ(redis_test::Str(C().Call("GET", url).Data()), "seven");
  ASSERT_EQ(C().Call("POST", "/api/redis", SaveBody(host, 8, "", id)).Code(), 200);
  EXPECT_EQ(redis_test::Str(C().Call("GET", url).Data()), "eight");
  redis_test::CleanKeys(db7);
  redis_test::CleanKeys(db8);
}

TEST_F(RedisRegistry, DeletingARecordClosesItsClient) {
  // On a server of its own the number of other clients depends on this test alone; on the shared
  // one, other connections would be counted too.
  PrivateRedis server;
  auto raw = server.Raw();
  const std::uint64_t id = C().AddRedis(server.Address(), 0);
  ASSERT_EQ(C().Call("GET", "/api/redis/" + std::to_string(id) + "/info").Code(), 200);
  EXPECT_GE(raw->OtherClients(), 1);
  // `SetUp` deleted the earlier records through the service and so closed their clients, which
  // leaves exactly the one used here.
  EXPECT_EQ(C().Module().Cache().Size(), 1u);

  Answer del = C().Call("DELETE", "/api/redis/" + std::to_string(id));
  ASSERT_EQ(del.Code(), 200) << del.body;
  EXPECT_EQ(C().Module().Cache().Size(), 0u);
  // The server notices a closed connection a little later, so the test polls for up to a second.
  // The expectation after it decides the result and prints the count.
  quillon_test::Eventually([&] { return raw->OtherClients() == 0; }, std::chrono::seconds(1));
  EXPECT_EQ(raw->OtherClients(), 0);
  // The deleted record must not be served from a leftover client: the request looks for the record
  // again and finds none.
  EXPECT_EQ(C().Call("GET", "/api/redis/" + std::to_string(id) + "/info").Msg(), "redis信息不存在");
  EXPECT_EQ(C().Call("DELETE", "/api/redis/424242").Code(), 200) << "deleting nothing succeeds";
}

TEST_F(RedisRegistry, BadFormsGetTheBindingMessages) {
  struct Case {
    std::string body;
    std::string msg;
  };
  // Missing fields are reported together, one per line, while a value of the wrong type ends the
  // binding with a single message. The host "h:1" is never dialled: these messages come in place
  // of the connection failure, so binding runs before the test connection.
  const std::vector<Case> cases = {
      {R"({"db":1,"projectId":1,"envId":1})",
       "Key: 'Redis.Host' Error:Field validation for 'Host' failed on the 'required' tag"},
      {R"({"host":"h:1","db":1})",
       "Key: 'Redis.ProjectId' Error:Field validation for 'ProjectId' failed on the 'required' tag\n"
       "Key: 'Redis.EnvId' Error:Field validation for 'EnvId' failed on the 'required' tag"},
      {R"({"host":"h:1","db":"one","projectId":1,"envId":1})", "json: cannot unmarshal string into field db of type int32"},
  };
  for (const auto& c : cases) {
    Answer a = C().Call("POST", "/api/redis", c.body);
    EXPECT_EQ(a.Code(), 400) << c.body;
    EXPECT_EQ(a.Msg(), c.msg) << c.body;
  }
  EXPECT_EQ(C().Call("POST", "/api/redis", "not json").Code(), 400);
}

TEST_F(RedisRegistry, EveryRouteButTheTestNeedsAToken) {
  // Record 1 does not exist, since `SetUp` emptied the table. The token check answers first, so
  // these requests get 501 and not a message about a missing record.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/redis"}, {"POST", "/api/redis"}, {"DELETE", "/api/redis/1"}, {"GET", "/api/redis/1/info"},
           {"GET", "/api/redis/1/scan/0/10"}, {"DELETE", "/api/redis/1/key?key=a"},
           {"GET", "/api/redis/1/string-value?key=a"}, {"POST", "/api/redis/1/string-value"},
           {"GET", "/api/redis/1/hash-value?key=a"}, {"GET", "/api/redis/1/set-value?key=a"},
           {"POST", "/api/redis/1/hash-value"}}) {
    Answer a = C().CallAs("", method, path, "{}");
    EXPECT_EQ(a.Code(), 501) << method << " " << path;
  }
  // The body meets the sample product schema, so the one open route answers 200 and not a
  // validation error.
  EXPECT_EQ(C().CallAs("", "POST", "/api/redis/test", R"({"id":1,"name":"n","price":1})").Code(), 200);
}

}  // namespace
