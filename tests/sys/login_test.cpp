// Sign-in, the captcha and changing one's password, through HTTP against the real console.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/ctx/token.hpp"
#include "base/utils/md5.hpp"
#include "base/utils/password.hpp"
#include "support/console_fixture.hpp"
#include "support/eventually.hpp"

namespace {

using login_test::Answer;
using login_test::ConsoleTest;

// Signs in over HTTP and checks each answer together with what the server leaves behind: rows in
// t_sys_account, log text, standard output and the requests that reached the geoip stub. Tests
// reach the server through S(). They use its Login() where the captcha does not matter, and
// Captcha() with LoginBody() where the test must choose what is sent. Some work goes on after the
// answer, so tests call WaitBackground() before they read the login time or the region line. The
// tag's schema prefix is handed to the fixture as a template argument.
struct LoginTag {
  static constexpr const char* kSchemaPrefix = "quillon_t_login";
};
using Login = ConsoleTest<LoginTag>;

// Standard output redirected to a file while alive (the region line is printed there).
class StdoutCapture {
 public:
  // Flushing first sends text already buffered to the old output, not into the capture. The path
  // depends on the process id alone, so two captures alive at once in one process would share a
  // file; keep one at a time.
  StdoutCapture() {
    std::fflush(stdout);
    path_ = "/tmp/quillon-login-stdout-" + std::to_string(::getpid());
    // A duplicate of the real standard output, kept so that Restore() can put it back on
    // descriptor 1.
    saved_ = ::dup(1);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  // Puts the output back even when a failed ASSERT leaves the test before it calls Restore().
  ~StdoutCapture() { Restore(); }
  // Ends the capture and gives its text. The flush must come while descriptor 1 still points at
  // the file, or buffered text would land on the real output and be missing here. A second call,
  // such as the destructor's, skips the work and returns the text already read.
  std::string Restore() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      ::dup2(saved_, 1);
      ::close(saved_);
      // Marks the output as restored, so the descriptor is not put back or closed twice.
      saved_ = -1;
      text_ = login_test::ReadFile(path_, quillon_test::IfMissing::Fail);
      ::unlink(path_.c_str());
    }
    return text_;
  }

 private:
  std::string path_, text_;
  // Below zero means there is nothing to restore.
  int saved_ = -1;
};

// Takes the captcha answer before its id, while S().Captcha() returns the id first. All four are
// strings, so a swapped pair compiles and shows up as a captcha error. Building the text through
// boost::json escapes quotes and other special characters in the values.
std::string LoginBody(const std::string& user, const std::string& password, const std::string& captcha,
                      const std::string& cid) {
  return boost::json::serialize(
      boost::json::object{{"username", user}, {"password", password}, {"captcha", captcha}, {"cid", cid}});
}

TEST_F(Login, SignsInWithCaptchaAndGetsMenusPermissionsAndToken) {
  const auto id = S().AddAccount("alice", base::utils::HashPassword("alice-pass-1"));
  S().GrantAdmin(id);

  // Counted before the sign-in, so the check at the end sees one new lookup however many were made
  // earlier.
  const std::size_t lookupsBefore = S().Geoip().Requests().size();
  StdoutCapture out;
  Answer a = S().Login("alice", "alice-pass-1");
  // Fatal on failure, because the lines below read Data() as an object.
  ASSERT_EQ(a.Code(), 200) << a.body;
  const auto& data = a.Data().as_object();
  EXPECT_EQ(data.at("username").as_string(), "alice");

  // Reads the token back in the test process, to show that it carries the id and name of the
  // account that signed in.
  auto parsed = base::ctx::ParseToken(std::string(data.at("token").as_string()));
  ASSERT_TRUE(parsed) << parsed.Err;
  EXPECT_EQ(parsed.Account->Id, id);
  EXPECT_EQ(parsed.Account->Username, "alice");

  // Menus are a tree of menu resources; permissions the codes of the rest.
  const auto& menus = data.at("menus").as_array();
  // Fatal too: menus[0] is read further down.
  ASSERT_FALSE(menus.empty());
  std::set<std::string> topCodes;
  for (const auto& m : menus) {
    // Entries at the top of the tree have no parent, which is written as pid 0.
    EXPECT_EQ(m.at("pid").to_number<int>(), 0);
    EXPECT_EQ(m.at("type").to_number<int>(), 1);
    EXPECT_TRUE(m.at("meta").is_string());
    topCodes.insert(std::string(m.at("code").as_string()));
  }
  EXPECT_TRUE(topCodes.count("sys")) << a.body;
  ASSERT_TRUE(menus[0].at("children").is_array()) << a.body;
  std::set<std::string> codes;
  for (const auto& c : data.at("permissions").as_array()) codes.insert(std::string(c.as_string()));
  EXPECT_TRUE(codes.count("account:add"));
  EXPECT_TRUE(codes.count("project:member:del"));
  EXPECT_FALSE(codes.count("sys")) << "menus are not permission codes";

  // The token opens guarded routes, and the saved codes pass permission checks.
  const std::string token(data.at("token").as_string());
  EXPECT_EQ(S().Call("GET", "/api/sys/accounts", token).Code(), 200);
  EXPECT_EQ(S().Call("POST", "/api/projects", token, R"({"name":"p"})").Code(), 200);

  // The bookkeeping after the answer: last-login time, then the region lookup.
  S().WaitBackground();
  auto row = S().Sql("SELECT last_login_time FROM t_sys_account WHERE id = ?", {id});
  EXPECT_TRUE(row.rows.at(0).at(0).has_value());
  // The region lookup uses this server's own setting (the parts get it from their config).
  EXPECT_EQ(out.Restore(), "广东-深圳登录");
  auto req = S().Geoip().Requests();
  // One sign-in, one lookup: the count grows by exactly one.
  ASSERT_EQ(req.size(), lookupsBefore + 1);
  // The client connects over loopback, so that is the address looked up, with the language after
  // the question mark.
  EXPECT_EQ(req.back(), "127.0.0.1?zh-CN");
}

TEST_F(Login, RegionLookupThatFailsPrintsNothing) {
  S().AddAccount("alice", base::utils::HashPassword("alice-pass-1"));
  // Three ways to fail: a reply that says so itself, text that is not JSON, and valid JSON without
  // a status.
  for (const char* reply : {R"({"status":"fail","message":"private range"})", "not json", R"({"city":"x"})"}) {
    S().Geoip().Reply(reply);
    StdoutCapture out;
    ASSERT_EQ(S().Login("alice", "alice-pass-1").Code(), 200);
    // Without this wait an empty capture would prove nothing, since the lookup might not have
    // finished.
    S().WaitBackground();
    EXPECT_EQ(out.Restore(), "") << reply;
  }
  // Leaves the stub with a good reply; its region and city are those the sign-in test above
  // expects to see printed.
  S().Geoip().Reply(R"({"status":"success","regionName":"广东","city":"深圳"})");
  EXPECT_NE(S().LogText().find("获取客户端ip地址信息失败："), std::string::npos) << "the non-JSON reply is logged";
}

// Each replay sends the right name and password, so the captcha is the one thing left that can
// cause the refusal.
TEST_F(Login, CaptchaIsUsedUpByAnyAttempt) {
  S().AddAccount("alice", base::utils::HashPassword("alice-pass-1"));
  const std::string login = "/api/sys/accounts/login";

  // Right answer: once only.
  auto [cid, answer] = S().Captcha();
  EXPECT_EQ(S().Call("POST", login, {}, LoginBody("alice", "alice-pass-1", answer, cid)).Code(), 200);
  Answer again = S().Call("POST", login, {}, LoginBody("alice", "alice-pass-1", answer, cid));
  EXPECT_EQ(again.Code(), 400);
  EXPECT_EQ(again.Msg(), "验证码错误");

  // A wrong answer uses it up.
  std::tie(cid, answer) = S().Captcha();
  // Picks a text that cannot be the answer by chance: if the answer is 00000 it sends 11111,
  // otherwise 00000.
  std::string wrong = answer == "00000" ? "11111" : "00000";
  EXPECT_EQ(S().Call("POST", login, {}, LoginBody("alice", "alice-pass-1", wrong, cid)).Msg(), "验证码错误");
  // The right answer for the same id now fails as well, so a captcha cannot be guessed at
  // repeatedly.
  EXPECT_EQ(S().Call("POST", login, {}, LoginBody("alice", "alice-pass-1", answer, cid)).Msg(), "验证码错误");

  // A wrong password after a right captcha uses it up too.
  std::tie(cid, answer) = S().Captcha();
  // The password message shows that the captcha itself was accepted; the next line shows that it
  // is gone all the same.
  EXPECT_EQ(S().Call("POST", login, {}, LoginBody("alice", "wrong-pass", answer, cid)).Msg(), "用户名或密码错误");
  EXPECT_EQ(S().Call("POST", login, {}, LoginBody("alice", "alice-pass-1", answer, cid)).Msg(), "验证码错误");

  // Never issued.
  EXPECT_EQ(S().Call("POST", login, {}, LoginBody("alice", "alice-pass-1", "12345", "nosuchcaptchaid00000")).Msg(),
            "验证码错误");

  // Every field is required; keys other than username are matched without regard to case.
  Answer missing = S().Call("POST", login, {}, R"({"username":"alice","password":"alice-pass-1","cid":"x"})");
  EXPECT_EQ(missing.Code(), 400);
  EXPECT_EQ(missing.Msg(), "Key: 'LoginForm.Captcha' Error:Field validation for 'Captcha' failed on the 'required' tag");
  std::tie(cid, answer) = S().Captcha();
  std::string mixedCase = boost::json::serialize(
      boost::json::object{{"username", "alice"}, {"PASSWORD", "alice-pass-1"}, {"Captcha", answer}, {"CID", cid}});
  EXPECT_EQ(S().Call("POST", login, {}, mixedCase).Code(), 200);
}

TEST_F(Login, WrongPasswordAndUnknownUserLookAlike) {
  S().AddAccount("alice", base::utils::HashPassword("alice-pass-1"));

  // Returns the seconds one sign-in took and hands its answer back through out. The captcha is
  // fetched before the clock starts, so its cost does not blur the comparison.
  auto timed = [&](const std::string& user, const std::string& pw, Answer& out) {
    auto [cid, answer] = S().Captcha();
    auto start = std::chrono::steady_clock::now();
    out = S().Call("POST", "/api/sys/accounts/login", {}, LoginBody(user, pw, answer, cid));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  Answer wrongPw, unknown;
  double tWrong = timed("alice", "not-her-pass", wrongPw);
  double tUnknown = timed("nobody-here", "not-her-pass", unknown);
  EXPECT_EQ(wrongPw.Code(), 400);
  EXPECT_EQ(wrongPw.Msg(), "用户名或密码错误");
  // Compares whole bodies, so a difference in any field would give away which names exist.
  EXPECT_EQ(unknown.body, wrongPw.body);
  EXPECT_TRUE(wrongPw.Data().is_null());
  // Both run one KDF verification; without the dummy one an unknown name answers ~300x faster.
  EXPECT_GT(tUnknown, tWrong * 0.25) << "unknown " << tUnknown << "s, wrong password " << tWrong << "s";
}

// The served console limits guesses: five wrong passwords for one account from one address lock
// it there, whatever letter case the name is typed in, before any password work.
TEST_F(Login, RepeatedWrongPasswordsLockTheAccountAtThatAddress) {
  S().AddAccount("victim", base::utils::HashPassword("victim-pass-1"));
  S().AddAccount("alice", base::utils::HashPassword("alice-pass-1"));
  // The digit added to each guess comes after this text, so one search of the log covers all five.
  const std::string secret = "Qx9-never-logged-Zr";
  for (int i = 0; i < 5; ++i) ASSERT_EQ(S().Login("victim", secret + std::to_string(i)).Msg(), "用户名或密码错误") << i;

  // All three carry the right password and are still refused. Each is told 1 second, so a refused
  // attempt does not lengthen the lock. The first lock lasts one second of real time, so these
  // calls have to follow the fifth failure closely.
  for (const char* typed : {"victim", "VICTIM", "Victim "}) {
    Answer a = S().Login(typed, "victim-pass-1");
    EXPECT_EQ(a.Code(), 400) << typed;
    EXPECT_EQ(a.Msg(), "登录失败次数过多，请 1 秒后再试") << typed;
    EXPECT_TRUE(a.Data().is_null());
  }
  // The captcha stays the first check.
  EXPECT_EQ(S().Call("POST", "/api/sys/accounts/login", {}, LoginBody("victim", "victim-pass-1", "00000", "nosuchcaptchaid00000"))
                .Msg(),
            "验证码错误");
  EXPECT_EQ(S().Login("alice", "alice-pass-1").Code(), 200) << "other accounts at the same address";

  const std::string log = S().LogText();
  // The log keeps the name as it was typed, here in capitals, along with the address.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[WARN[^\]]*\][^\n]*登录已拒绝: 用户名 "VICTIM", 地址 127\.0\.0\.1,)"))) << log;
  EXPECT_EQ(log.find(secret), std::string::npos);
  EXPECT_EQ(log.find("victim-pass-1"), std::string::npos);
}

// Many sign-ins of one account from one address at once: the right password is never answered
// with failures that did not happen, and wrong ones get the password checked five times only.
TEST_F(Login, SimultaneousSignInsOfOneAccount) {
  S().AddAccount("crowd", base::utils::HashPassword("crowd-pass-1"));
  // Sends 20 sign-ins at once and counts the answers by kind. Captchas are fetched beforehand, so
  // the threads compete in the sign-in itself.
  auto burst = [](const std::string& password) {
    std::vector<std::pair<std::string, std::string>> captchas;
    for (int i = 0; i < 20; ++i) captchas.push_back(S().Captcha());
    std::vector<std::thread> threads;
    std::vector<Answer> answers(captchas.size());
    for (std::size_t i = 0; i < captchas.size(); ++i)
      threads.emplace_back([&, i] {
        // Each thread writes its own element of a vector sized in advance, so no lock is needed;
        // the answers are read after the joins.
        answers[i] = S().Call("POST", "/api/sys/accounts/login", {},
                              LoginBody("crowd", password, captchas[i].second, captchas[i].first));
      });
    for (auto& t : threads) t.join();
    // Answers by message, its numbers as N; "token" for a sign-in.
    std::map<std::string, int> seen;
    // Refusals may name different waits, so digits become N and all of them fall under one key.
    for (const auto& a : answers) ++seen[a.Code() == 200 ? "token" : std::regex_replace(a.Msg(), std::regex("[0-9]+"), "N")];
    return seen;
  };
  // Runs before the wrong-password burst, which leaves the account locked.
  EXPECT_EQ(burst("crowd-pass-1"), (std::map<std::string, int>{{"token", 20}}));
  // Five checked and fifteen refused make up the 20 sent.
  EXPECT_EQ(burst("not-the-password"),
            (std::map<std::string, int>{{"用户名或密码错误", 5}, {"登录失败次数过多，请 N 秒后再试", 15}}));
}

TEST_F(Login, DisabledAccountGetsNoToken) {
  // Two different status values, 0 and 2, must both be refused. The right password gets the
  // message about the account, while a wrong one gets the usual message, so the state is told only
  // to someone who knows the password.
  S().AddAccount("dora", base::utils::HashPassword("dora-pass-1"), 0);
  S().AddAccount("dani", base::utils::HashPassword("dani-pass-1"), 2);
  for (const char* user : {"dora", "dani"}) {
    Answer a = S().Login(user, std::string(user) + "-pass-1");
    EXPECT_EQ(a.Code(), 400) << user;
    EXPECT_EQ(a.Msg(), "该账号不可用");
    EXPECT_TRUE(a.Data().is_null());
  }
  // A wrong password still says only that.
  EXPECT_EQ(S().Login("dora", "other").Msg(), "用户名或密码错误");
}

TEST_F(Login, AccountWithoutResourcesGetsNullMenusAndPermissions) {
  S().AddAccount("emil", base::utils::HashPassword("emil-pass-1"));
  Answer a = S().Login("emil", "emil-pass-1");
  ASSERT_EQ(a.Code(), 200) << a.body;
  // The fields are present and null, not empty arrays; a client has to handle both forms.
  EXPECT_TRUE(a.Data().at("menus").is_null()) << a.body;
  EXPECT_TRUE(a.Data().at("permissions").is_null()) << a.body;
  // Guarded routes refuse the empty set of codes.
  const std::string token(a.Data().at("token").as_string());
  EXPECT_EQ(S().Call("POST", "/api/projects", token, R"({"name":"p"})").Code(), 501);
}

TEST_F(Login, LegacyMd5RowSignsInAndIsUpgraded) {
  const auto id = S().AddAccount("olga", base::utils::Md5("olga-old-pass"));
  EXPECT_EQ(S().Login("olga", "olga-wrong").Msg(), "用户名或密码错误");
  EXPECT_EQ(S().StoredPassword(id), base::utils::Md5("olga-old-pass")) << "a failed sign-in changes nothing";

  ASSERT_EQ(S().Login("olga", "olga-old-pass").Code(), 200);
  const std::string upgraded = S().StoredPassword(id);
  // rfind with position 0 tests for a prefix: the scheme and its 600000 rounds.
  EXPECT_EQ(upgraded.rfind("pbkdf2-sha256$600000$", 0), 0u) << upgraded;
  EXPECT_TRUE(base::utils::VerifyPassword(upgraded, "olga-old-pass"));

  EXPECT_EQ(S().Login("olga", "olga-old-pass").Code(), 200);
  // The entire text is compared, so a rewrite with a different salt would show.
  EXPECT_EQ(S().StoredPassword(id), upgraded) << "a current text is not rewritten";
  EXPECT_EQ(S().Login("olga", "olga-wrong").Msg(), "用户名或密码错误");
}

TEST_F(Login, LegacyRowInANarrowColumnKeepsItsDigest) {
  // Declared before the column is narrowed, so its destructor widens it again even if an ASSERT
  // ends the test early.
  struct Widen {
    login_test::ConsoleServer& s;
    ~Widen() { s.Sql("ALTER TABLE t_sys_account MODIFY password VARCHAR(255) NOT NULL DEFAULT ''"); }
  } widen{S()};
  // An MD5 text of 32 hex digits just fits. The new format's prefix alone takes 21 characters,
  // which leaves 11 for salt and hash, so the upgrade cannot be stored.
  S().Sql("ALTER TABLE t_sys_account MODIFY password VARCHAR(32) NOT NULL DEFAULT ''");
  const auto id = S().AddAccount("olga", base::utils::Md5("olga-old-pass"));

  // Failing to store the new text must not fail the sign-in.
  ASSERT_EQ(S().Login("olga", "olga-old-pass").Code(), 200);
  EXPECT_EQ(S().StoredPassword(id), base::utils::Md5("olga-old-pass"));
  EXPECT_NE(S().LogText().find("的密码仍为旧格式"), std::string::npos);
  EXPECT_EQ(S().Login("olga", "olga-old-pass").Code(), 200) << "the old digest still works";
}

TEST_F(Login, OperationLogCarriesTheUserNameAndNoPassword) {
  const std::string password = "Zq7-unique-secret-9X";
  S().AddAccount("alice", base::utils::HashPassword(password));
  ASSERT_EQ(S().Login("alice", password).Code(), 200);
  // The wrong password contains the right one, so a single search of the log finds either.
  EXPECT_EQ(S().Login("alice", password + "-wrong").Code(), 400);

  const std::string log = S().LogText();
  // A success is logged with its duration, while the failure pattern below has none and is
  // followed by the error line.
  std::regex okLine(R"([^\n]*用户登录 ->\d+ms\n--> "alice"\n)");
  EXPECT_TRUE(std::regex_search(log, okLine)) << log;
  std::regex failLine(R"([^\n]*用户登录\n--> "alice"\n<-e errCode: 400, errMsg: 用户名或密码错误)");
  EXPECT_TRUE(std::regex_search(log, failLine)) << log;
  EXPECT_EQ(log.find(password), std::string::npos) << log;
  EXPECT_EQ(log.find("pbkdf2-sha256"), std::string::npos) << "no stored password text either";
}

// Sign-out ends the token it is sent with, on the server: the token is then refused as a bad one
// is, while a second session of the same account goes on.
TEST_F(Login, SignOutEndsThatTokenAndNoOther) {
  const auto id = S().AddAccount("alice", base::utils::HashPassword("alice-pass-1"));
  S().GrantAdmin(id);
  const std::string first = S().Token("alice", "alice-pass-1");
  // Tokens carry whole seconds: a sign-in in the same second would give the very same text.
  quillon_test::NextWholeSecond();
  const std::string second = S().Token("alice", "alice-pass-1");
  // With equal tokens, ending the first would end the second too, and the checks below would mean
  // nothing.
  ASSERT_NE(first, second);
  const std::string logout = "/api/sys/accounts/logout";

  EXPECT_EQ(S().Call("POST", logout).Code(), 501) << "no token, nothing to end";
  Answer out = S().Call("POST", logout, first);
  // Parsed before comparing, so key order and spacing do not matter.
  EXPECT_EQ(boost::json::parse(out.body), boost::json::parse(R"({"code":200,"msg":"success","data":null})")) << out.body;

  const std::string refused = R"({"code":501,"msg":"token error","data":null})";
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/sys/accounts/change-password"},  // a token, no code
           {"DELETE", "/api/sys/accounts/999999999"},      // a code
           {"POST", logout}}) {                            // signing out again
    Answer a = S().Call(method, path, first);
    EXPECT_EQ(boost::json::parse(a.body), boost::json::parse(refused)) << method << " " << path << ": " << a.body;
    // A token may also come in the query, so its end has to hold there as well.
    EXPECT_EQ(S().Call(method, path + "?token=" + first).Code(), 501) << "in the query: " << path;
  }
  EXPECT_EQ(S().Call("GET", "/api/sys/accounts", second).Code(), 200) << "the account's other session";
  // The same request was refused with the first token, so that 501 came from the token and not
  // from the route or the id.
  EXPECT_EQ(S().Call("DELETE", "/api/sys/accounts/999999999", second).Code(), 200);
  // A new sign-in is not held back by the old token's end.
  EXPECT_EQ(S().Login("alice", "alice-pass-1").Code(), 200);

  // Written to the operation log under its name, without the token.
  const std::string log = S().LogText();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[uname=alice\][^\n]* : 用户退出 ->\d+ms\n)"))) << log;
  EXPECT_EQ(log.find(first), std::string::npos);
}

TEST_F(Login, ChangePassword) {
  const auto id = S().AddAccount("alice", base::utils::HashPassword("alice-pass-1"));
  const std::string token = S().Token("alice", "alice-pass-1");
  const std::string path = "/api/sys/accounts/change-password";

  EXPECT_EQ(S().Call("POST", path, {}, R"({"oldPassword":"alice-pass-1","newPassword":"brand-new-9"})").Code(), 501);

  // The new password is acceptable here, so the old one alone causes the refusal.
  Answer wrongOld = S().Call("POST", path, token, R"({"oldPassword":"nope","newPassword":"brand-new-9"})");
  EXPECT_EQ(wrongOld.Code(), 400);
  EXPECT_EQ(wrongOld.Msg(), "旧密码错误");

  // Seven characters fall short of the minimum, while the eleven of brand-new-9 pass below.
  Answer tooShort = S().Call("POST", path, token, R"({"oldPassword":"alice-pass-1","newPassword":"1234567"})");
  EXPECT_EQ(tooShort.Msg(),
            "Key: 'ChangePasswordForm.NewPassword' Error:Field validation for 'NewPassword' failed on the 'min' tag");

  Answer missing = S().Call("POST", path, token, R"({"newPassword":"brand-new-9"})");
  EXPECT_EQ(missing.Code(), 400);
  EXPECT_NE(missing.Msg().find("'OldPassword' failed on the 'required' tag"), std::string::npos) << missing.Msg();

  // The body refused at the start for want of a token now goes through; the refusals in between
  // changed nothing.
  Answer ok = S().Call("POST", path, token, R"({"oldPassword":"alice-pass-1","newPassword":"brand-new-9"})");
  ASSERT_EQ(ok.Code(), 200) << ok.body;
  const std::string stored = S().StoredPassword(id);
  EXPECT_EQ(stored.rfind("pbkdf2-sha256$", 0), 0u);
  EXPECT_TRUE(base::utils::VerifyPassword(stored, "brand-new-9"));

  EXPECT_EQ(S().Login("alice", "alice-pass-1").Msg(), "用户名或密码错误");
  EXPECT_EQ(S().Login("alice", "brand-new-9").Code(), 200);

  const std::string log = S().LogText();
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[uname=alice\][^\n]* : 修改密码 ->\d+ms\n--> "alice"\n)"))) << log;
  // Both passwords were sent several times, in refused requests too, and neither may appear.
  EXPECT_EQ(log.find("brand-new-9"), std::string::npos);
  EXPECT_EQ(log.find("alice-pass-1"), std::string::npos);
}

}  // namespace
