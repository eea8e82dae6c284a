// Edits that keep the stored password (keepPassword), next to what an edit without a password has
// always done: keep it for the same host, drop it for another.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "redis/redis_fixture.hpp"

namespace {

using redis_test::Answer;
using redis_test::RedisApiTest;

class RedisKeepPassword : public RedisApiTest {
 protected:
  // Returns the password column as it is stored, still sealed. A NULL column reads as "", while a
  // missing row gives "(no row)", so the check for a dropped password cannot pass on a deleted
  // record.
  std::string Stored(std::uint64_t id) {
    auto r = C().Sql("SELECT password FROM t_redis WHERE id = ?", {id});
    return r.rows.empty() ? "(no row)" : r.rows[0][0].value_or("");
  }
};

TEST_F(RedisKeepPassword, TheStoredPasswordIsKeptForItsHostOnly) {
  const auto& s = C().Redis();
  // The record starts on the server that needs the password, in database 4, and its sealed text is
  // kept below as the reference for each case.
  const std::uint64_t id = C().AddRedis(s.Auth(), 4, s.password);
  ASSERT_NE(id, 0u);
  const std::string sealed = Stored(id);
  // An edit of the record to database 5, no password in it.
  auto edit = [&](const std::function<void(boost::json::object&)>& change) {
    // The base body asks for database 5 while the row holds 4, so the db column tells afterwards
    // whether an edit was saved. Each case then changes just the fields it is about.
    boost::json::object b{{"id", id}, {"host", s.Auth()}, {"db", 5}, {"projectId", 1}, {"envId", 1},
                          {"project", "ops"}, {"env", "prod"}, {"keepPassword", true}};
    change(b);
    return boost::json::serialize(b);
  };
  // Same means the identical sealed text, Resealed a new text that opens to the same password, and
  // Gone an empty column.
  enum class Stays { Same, Resealed, Gone };  // the stored password afterwards
  struct Case {
    const char* name;
    std::string body;
    std::string msg;  // empty: the save succeeds
    Stays stored;
  } cases[] = {
      {"keep: the stored one is tested and stays as it is", edit([](auto&) {}), "", Stays::Same},
      {"keep, an empty password", edit([](auto& b) { b["password"] = ""; }), "", Stays::Same},
      {"keep with a wrong new password: the new one is what is tested",
       edit([](auto& b) { b["password"] = "not-the-password"; }), "Redis连接失败", Stays::Same},
      {"keep with the password given again", edit([&](auto& b) { b["password"] = s.password; }), "", Stays::Resealed},
      {"keep without an id", edit([](auto& b) { b.erase("id"); }), "保留密码时id不能为空", Stays::Same},
      {"keep with an id without a record", edit([&](auto& b) { b["id"] = id + 1000; }), "redis信息不存在", Stays::Same},
      {"keep, another host: neither sent there nor dropped", edit([&](auto& b) { b["host"] = s.Plain(); }),
       "redis地址已修改, 请重新输入密码", Stays::Same},
      {"no keep, no password, the same host: kept, as always", edit([](auto& b) { b.erase("keepPassword"); }), "",
       Stays::Resealed},
      {"no keep, no password, another host: none, as always",
       edit([&](auto& b) { b["keepPassword"] = false; b["host"] = s.Plain(); }), "", Stays::Gone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases change the row, and the last one even moves it to another host and drops the password.
    // Putting host, db and the sealed text back makes each case independent of those before it.
    C().Sql("UPDATE t_redis SET host = ?, db = 4, password = ? WHERE id = ?", {s.Auth(), sealed, id});
    Answer a = C().Call("POST", "/api/redis", c.body);
    if (c.msg.empty()) {
      ASSERT_EQ(a.Code(), 200) << a.body;
      EXPECT_EQ(C().Sql("SELECT db FROM t_redis WHERE id = ?", {id}).rows.at(0).at(0), "5");
      EXPECT_EQ(C().Call("GET", "/api/redis/" + std::to_string(id) + "/info").Code(), 200)
          << "the record's client connects with what is stored";
    } else {
      EXPECT_EQ(a.Code(), 400) << a.body;
      EXPECT_EQ(a.Msg(), c.msg) << a.body;
      EXPECT_EQ(C().Sql("SELECT db FROM t_redis WHERE id = ?", {id}).rows.at(0).at(0), "4") << "nothing saved";
    }
    // The password is read after refused edits too, since a refusal must leave it as it was.
    const std::string after = Stored(id);
    switch (c.stored) {
      case Stays::Same:
        EXPECT_EQ(after, sealed);
        break;
      case Stays::Resealed:
        // Both checks are needed: the text has to differ from the old one, which shows that it was
        // sealed anew, and still open to the same password.
        EXPECT_NE(after, sealed);
        EXPECT_EQ(C().OpenStored(after), s.password);
        break;
      case Stays::Gone:
        EXPECT_EQ(after, "");
        break;
    }
    // No answer, whether success or failure, may contain the password in clear.
    EXPECT_EQ(a.body.find(s.password), std::string::npos);
  }
}

}  // namespace
