// Edits that keep the stored password (keepPassword): the browser never holds it, so it cannot
// send it again.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/utils/secret.hpp"
#include "db_fixture.hpp"

namespace db_test {
namespace {

// Saves one registered database again and again through POST /api/dbs, with keepPassword set or
// left out, and checks what becomes of the password column. Save goes through HTTP as the admin,
// Stored reads the raw column by SQL, and CurrentSchema runs a query through the record, so it
// shows that the stored password really opens a connection. The rounds share one record, which is
// reset by SQL before each save. A last step repeats the edit on a row whose password lies in the
// clear.
class DbKeepPassword : public DbApiTest {
 protected:
  Answer Save(const boost::json::object& form) {
    return S().Call("POST", "/api/dbs", S().AdminToken(), boost::json::serialize(form));
  }
  std::string Stored(std::uint64_t id) {
    // A NULL password reads as an empty string, while a missing record throws from at(0) and fails
    // the test.
    return S().Console("SELECT password FROM t_db WHERE id = ?", {id}).rows.at(0).at(0).value_or("");
  }
  std::string CurrentSchema(std::uint64_t id) { return Column(S().Sql(id, "select database() d"), "d").at(0); }
};

TEST_F(DbKeepPassword, TheStoredPasswordIsKeptAndTestedOnlyWhenAsked) {
  const std::uint64_t id = S().Register(S().Schemas().main);
  const std::string sealed = Stored(id);
  // The new host must differ as text from the stored one, whichever of the two names the admin
  // options use. A changed name is to be refused even where both lead to the same machine.
  const std::string otherHost = S().AdminOptions().host == "localhost" ? "127.0.0.1" : "localhost";
  // An edit of the record to the other schema, the password left out.
  auto edit = [&](const std::function<void(boost::json::object&)>& change) {
    auto f = S().Form(S().Schemas().other, "edited");
    f.erase("password");
    f["id"] = id;
    f["keepPassword"] = true;
    // Runs last so that a case can undo the defaults above, such as erasing keepPassword or
    // putting a password back.
    change(f);
    return f;
  };
  struct Case {
    const char* name;
    boost::json::object body;
    std::string msg;      // empty: the save succeeds
    bool keepsSealedText;  // the stored text is the very one from before
  } cases[] = {
      {"keep, no password: the stored one is tested and stays", edit([](auto&) {}), "", true},
      {"keep, an empty password", edit([](auto& f) { f["password"] = ""; }), "", true},
      {"keep with a wrong new password: the new one is what is tested",
       edit([](auto& f) { f["password"] = "not-the-password"; }), "数据库连接失败", true},
      {"keep with the password given again: it is used and sealed anew",
       edit([&](auto& f) { f["password"] = S().AdminOptions().password; }), "", false},
      {"keep without an id", edit([](auto& f) { f.erase("id"); }), "保留密码时id不能为空", true},
      {"keep with id 0", edit([](auto& f) { f["id"] = 0; }), "保留密码时id不能为空", true},
      {"keep with an id without a record", edit([&](auto& f) { f["id"] = id + 1000; }), "数据库信息不存在", true},
      {"keep, another host: the password goes nowhere else", edit([&](auto& f) { f["host"] = otherHost; }),
       "数据库地址已修改, 请重新输入密码", true},
      {"keep, another port", edit([](auto& f) { f["port"] = 1; }), "数据库地址已修改, 请重新输入密码", true},
      {"no keep, no password: as always",
       edit([](auto& f) { f.erase("keepPassword"); }),
       "Key: 'DbForm.Password' Error:Field validation for 'Password' failed on the 'required' tag", true},
      {"keep false, empty password: as always",
       edit([](auto& f) { f["keepPassword"] = false; f["password"] = ""; }),
       "Key: 'DbForm.Password' Error:Field validation for 'Password' failed on the 'required' tag", true},
      {"keep, another field still checked", edit([](auto& f) { f["name"] = ""; }),
       "Key: 'DbForm.Name' Error:Field validation for 'Name' failed on the 'required' tag", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back what a successful round changed. Without it the check for name 'db' in a later
    // refused round would find 'edited' left by an earlier save.
    S().Console("UPDATE t_db SET `database` = ?, name = 'db' WHERE id = ?", {S().Schemas().main, id});
    const std::string before = Stored(id);
    Answer a = Save(c.body);
    if (c.msg.empty()) {
      ASSERT_EQ(a.Code(), 200) << a.body;
      EXPECT_EQ(CurrentSchema(id), S().Schemas().other) << "the edit went through, and the password in store opens it";
    } else {
      EXPECT_EQ(a.Code(), 400) << a.body;
      EXPECT_EQ(a.Msg(), c.msg) << a.body;
      EXPECT_EQ(*S().Console("SELECT name FROM t_db WHERE id = ?", {id}).rows[0][0], "db") << "nothing saved";
    }
    const std::string after = Stored(id);
    EXPECT_EQ(after == before, c.keepsSealedText);
    // Opening the text gives the same password in all twelve rounds: refused saves leave it alone,
    // and the text sealed anew differs but holds the same password.
    EXPECT_EQ(S().Secrets().Open(after), S().AdminOptions().password);
    // Needs a non-empty admin password, since find with an empty string returns 0 instead of npos.
    EXPECT_EQ(a.body.find(S().AdminOptions().password), std::string::npos);
  }
  EXPECT_NE(Stored(id), sealed) << "the one save with the password sealed it anew";
  EXPECT_EQ(S().LogText().find(S().AdminOptions().password), std::string::npos);

  // A row from before sealing keeps its password and is sealed on the way.
  const std::uint64_t legacy = S().InsertRow(S().AdminOptions().host, S().AdminOptions().port, S().Schemas().empty,
                                             S().AdminOptions().password);
  auto f = S().Form(S().Schemas().empty, "legacy");
  f.erase("password");
  f["id"] = legacy;
  f["keepPassword"] = true;
  ASSERT_EQ(Save(f).Code(), 200);
  EXPECT_TRUE(base::utils::SecretBox::IsSealed(Stored(legacy)));
  EXPECT_EQ(S().Secrets().Open(Stored(legacy)), S().AdminOptions().password);
  EXPECT_EQ(CurrentSchema(legacy), S().Schemas().empty);
}

}  // namespace
}  // namespace db_test
