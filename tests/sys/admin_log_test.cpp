// The operation log lines of the administration routes: who, what, with which parameters, and
// never a password or its digest.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <boost/json.hpp>

#include "sys/admin_fixture.hpp"

namespace {

using sys_test::AdminApiTest;
using sys_test::AdminServer;
using sys_test::LogCapture;
namespace json = boost::json;

class AdminLogTest : public AdminApiTest {};

// The first line of the entry for `method path` and the lines after it up to the next entry.
std::string EntryFor(const std::string& log, const std::string& methodPath) {
  // The closing bracket is part of the search, so `POST=/api/sys/accounts` does not match an entry
  // for `/api/sys/accounts/roles`. The first match wins: with several entries for one route, the
  // earliest is returned.
  auto at = log.find("[" + methodPath + "]");
  if (at == std::string::npos) return {};
  // The match lies in the middle of its line, so the start moves back to the line's beginning to
  // take in the level and the account fields. An entry on the very first line has no newline
  // before it and starts at 0.
  auto start = log.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  // Parameters and errors stand on lines of their own, so an entry ends only at a newline followed
  // by a timestamp, not at the first newline.
  static const std::regex next(R"(\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  std::smatch m;
  std::string rest = log.substr(at);
  // The match position counts from `at`, where `rest` begins, so `at` is added back. The last
  // entry has no successor and runs to the end of the log.
  auto end = std::regex_search(rest, m, next) ? at + static_cast<std::size_t>(m.position(0)) : log.size();
  return log.substr(start, end - start);
}

TEST_F(AdminLogTest, LoggedRoutesNameTheAccountTheOperationAndItsParameters) {
  const std::string token = S().SignIn(9301, "auditor", AdminServer::AllCodes());
  LogCapture cap;

  ASSERT_EQ(S().Call("POST", "/api/sys/accounts", token, R"({"username":"logged1"})").Code(), 200);
  // The database assigns the id, so it is read back for the later paths and the expected log text.
  auto id = std::stoull(*S().Sql("SELECT id FROM t_sys_account WHERE username = 'logged1'").rows[0][0]);
  const std::string sid = std::to_string(id);
  ASSERT_EQ(S().Call("PUT", "/api/sys/accounts/change-status/" + sid + "/2", token).Code(), 200);
  auto admin = *S().Sql("SELECT id FROM t_sys_role WHERE code = 'ADMIN'").rows[0][0];
  ASSERT_EQ(S().Call("POST", "/api/sys/accounts/roles", token, R"({"id":)" + sid + R"(,"roleIds":")" + admin + R"("})").Code(), 200);
  ASSERT_EQ(S().Call("POST", "/api/sys/resources", token,
                     R"({"code":"logged-res","name":"r","type":2,"meta":{"z":1,"a":"b"}})").Code(), 200);
  ASSERT_EQ(S().Call("POST", "/api/sys/roles/" + admin + "/resources", token,
                     R"({"id":)" + admin + R"(,"resourceIds":"1"})").Code(), 200);
  ASSERT_EQ(S().Call("DELETE", "/api/sys/accounts/" + sid, token).Code(), 200);
  // A refused one: the business error follows the parameters.
  ASSERT_EQ(S().Call("POST", "/api/sys/accounts", token, R"({"username":"auditor-dup"})").Code(), 200);
  // The same name again is refused with 400. The row from the call before stays, and its stored
  // digest is looked up at the end.
  ASSERT_EQ(S().Call("POST", "/api/sys/accounts", token, R"({"username":"auditor-dup"})").Code(), 400);
  // Routes without a description write nothing.
  ASSERT_EQ(S().Call("GET", "/api/sys/accounts", token).Code(), 200);
  ASSERT_EQ(S().Call("GET", "/api/sys/resources", token).Code(), 200);

  const std::string log = cap.Text();
  auto create = EntryFor(log, "POST=/api/sys/accounts");
  EXPECT_NE(create.find("[INFO]"), std::string::npos) << create;
  EXPECT_NE(create.find("[uid=9301]"), std::string::npos) << create;
  EXPECT_NE(create.find("[uname=auditor]"), std::string::npos) << create;
  // The elapsed time varies, so only its form is matched. The body must follow directly on the
  // next line.
  EXPECT_TRUE(std::regex_search(create, std::regex(R"( : 创建账号 ->\d+ms\n--> \{"username":"logged1"\})"))) << create;

  auto status = EntryFor(log, "PUT=/api/sys/accounts/change-status/" + sid + "/2");
  EXPECT_NE(status.find("修改账号状态 ->"), std::string::npos) << status;
  // This route has no body: its two path segments are logged as named parameters.
  EXPECT_NE(status.find("accountId: " + sid + ", status: 2"), std::string::npos) << status;

  auto roles = EntryFor(log, "POST=/api/sys/accounts/roles");
  EXPECT_NE(roles.find("保存用户角色 ->"), std::string::npos) << roles;
  // This entry spells the keys `Id` and `RoleIds`, although the request sent `id` and `roleIds`;
  // the role resources entry below is expected with `resourceIds` as sent.
  EXPECT_NE(roles.find(R"(--> {"Id":)" + sid + R"(,"RoleIds":")" + admin + R"("})"), std::string::npos) << roles;

  auto res = EntryFor(log, "POST=/api/sys/resources");
  EXPECT_NE(res.find("保存资源 ->"), std::string::npos) << res;
  EXPECT_NE(res.find(R"("Code":"logged-res")"), std::string::npos) << res;

  auto roleRes = EntryFor(log, "POST=/api/sys/roles/" + admin + "/resources");
  EXPECT_NE(roleRes.find("保存角色资源 ->"), std::string::npos) << roleRes;
  EXPECT_NE(roleRes.find(R"("resourceIds":"1")"), std::string::npos) << roleRes;

  auto del = EntryFor(log, "DELETE=/api/sys/accounts/" + sid);
  EXPECT_TRUE(std::regex_search(del, std::regex(R"( : 删除账号 ->\d+ms\n--> )" + sid))) << del;

  // The whole log is searched because EntryFor would return the earlier, successful creation of
  // logged1. A refused call has no elapsed time after the operation's name, and the `<-e` line
  // comes after the parameters. The dot does not cross newlines, so level and route must share a
  // line.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[ERROR\].*\[POST=/api/sys/accounts\] : 创建账号\n--> \{"username":"auditor-dup"\}\n<-e errCode: 400, errMsg: 该账号用户名已存在)")))
      << log;
  // EntryFor gives an empty string when no entry is found, so equality here means that nothing was
  // logged.
  EXPECT_EQ(EntryFor(log, "GET=/api/sys/accounts"), "");
  EXPECT_EQ(EntryFor(log, "GET=/api/sys/resources"), "");

  // New accounts get a digest of their user name: neither it nor the word appears anywhere.
  auto stored = *S().Sql("SELECT password FROM t_sys_account WHERE username = 'auditor-dup'").rows[0][0];
  EXPECT_EQ(log.find(stored), std::string::npos);
  EXPECT_EQ(log.find("pbkdf2"), std::string::npos);
  // Leaving out the first letter covers both `password` and `Password`.
  EXPECT_EQ(log.find("assword"), std::string::npos) << log;
}

}  // namespace
