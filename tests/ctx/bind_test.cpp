// Binding and validation of request forms, query and path parameters.
#include <gtest/gtest.h>

#include "base/webx/webx.hpp"
#include "ctx/fake_context.hpp"
#include "support/log_capture.hpp"

namespace webx = base::webx;
namespace model = base::model;
using testing_ctx::FakeContext;

namespace {

// Checks how webx fills records from a request body, query parameters and path parameters, and
// what it raises when that fails. Each test puts its input into a FakeContext, binds it, and then
// reads either the filled record or the BizError. The validate strings in QuillonTraits drive the
// rule checks on JSON bodies, while ProjectQuery has no rules and tests conversion alone.
// BindError and Line reduce the JSON cases to comparing one expected text with one actual text.
struct LoginForm {
  std::string Username;
  std::string Password;
  std::string Captcha;
  std::string Cid;
  static constexpr model::RecordTraits QuillonTraits() {
    return {.fields = {{.field = "Username", .json = "username", .validate = "required,min=4,max=16"},
                       {.field = "Password", .validate = "required"},
                       {.field = "Captcha", .validate = "required"},
                       {.field = "Cid", .validate = "required"}}};
  }
};
QUILLON_RECORD(LoginForm, (), (Username, Password, Captcha, Cid))

struct ResourceForm {
  std::string Name;
  int Type = 0;
  // Being optional, it passes "required" when the body says 0 and fails only when the key is
  // missing. Type is a plain int, where 0 cannot be told from missing and so fails.
  std::optional<std::uint64_t> Pid;
  std::vector<std::string> Tags;
  static constexpr model::RecordTraits QuillonTraits() {
    return {.fields = {{.field = "Name", .validate = "required"},
                       {.field = "Type", .validate = "required,oneof=1 2"},
                       {.field = "Pid", .validate = "required"},
                       {.field = "Tags", .validate = "omitempty,max=2"}}};
  }
};
QUILLON_RECORD(ResourceForm, (), (Name, Type, Pid, Tags))

std::string BindError(FakeContext& c, auto& form) {
  // An empty result stands for a successful bind, so the tests can list "" as the expected text of
  // a valid body.
  try {
    webx::BindJsonAndValid(c, form);
  } catch (const base::biz::BizError& e) {
    EXPECT_EQ(e.Code(), 400);
    return e.Error();
  }
  return "";
}

// Line("LoginForm.Username", "Username", "min") gives: Key: 'LoginForm.Username' Error:Field
// validation for 'Username' failed on the 'min' tag.
std::string Line(const char* key, const char* field, const char* tag) {
  return std::string("Key: '") + key + "' Error:Field validation for '" + field + "' failed on the '" + tag + "' tag";
}

TEST(BindJson, KeysWithoutDeclaredNameMatchWithoutRegardToCase) {
  FakeContext c;
  // Only username is a declared key. The other three match their field names in differing case,
  // such as PASSWORD for Password.
  c.req.body = R"({"username":"admin","PASSWORD":"secret","Captcha":"12345","cid":"abc"})";
  LoginForm f;
  EXPECT_EQ(BindError(c, f), "");
  EXPECT_EQ(f.Username, "admin");
  EXPECT_EQ(f.Password, "secret");
  EXPECT_EQ(f.Captcha, "12345");
  EXPECT_EQ(f.Cid, "abc");
}

TEST(BindJson, ValidationMessages) {
  struct Case {
    const char* body;
    std::string want;
  };
  // Each field reports just its first failed rule: a missing username gives "required" and not
  // "min" as well. Several failing fields give one line each, in the order of the record, joined
  // by line breaks.
  const Case cases[] = {
      {R"({"password":"p","captcha":"1","cid":"c"})", Line("LoginForm.Username", "Username", "required")},
      {R"({"username":"abc","password":"p","captcha":"1","cid":"c"})", Line("LoginForm.Username", "Username", "min")},
      {R"({"username":"abcdefghijklmnopq","password":"p","captcha":"1","cid":"c"})",
       Line("LoginForm.Username", "Username", "max")},
      // Characters, not bytes: 4 Chinese characters are 12 bytes and pass min=4 and max=16...
      {R"({"username":"管理员甲","password":"p","captcha":"1","cid":"c"})", ""},
      // ...16 of them (48 bytes) pass max=16, 17 do not, 3 fail min=4.
      {R"({"username":"一二三四五六七八九十一二三四五六","password":"p","captcha":"1","cid":"c"})", ""},
      {R"({"username":"一二三四五六七八九十一二三四五六七","password":"p","captcha":"1","cid":"c"})",
       Line("LoginForm.Username", "Username", "max")},
      {R"({"username":"管理员","password":"p","captcha":"1","cid":"c"})", Line("LoginForm.Username", "Username", "min")},
      {R"({})", Line("LoginForm.Username", "Username", "required") + "\n" +
                    Line("LoginForm.Password", "Password", "required") + "\n" +
                    Line("LoginForm.Captcha", "Captcha", "required") + "\n" + Line("LoginForm.Cid", "Cid", "required")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    // A new context and form for each case keep values bound from one body from satisfying a rule
    // in the next.
    FakeContext c;
    c.req.body = tc.body;
    LoginForm f;
    EXPECT_EQ(BindError(c, f), tc.want);
  }
}

TEST(BindJson, OneofRequiredOnOptionalsAndListSizes) {
  struct Case {
    const char* body;
    std::string want;
  };
  // Type 0 stops at "required" before "oneof" is reached. For the list, max=2 counts elements, so
  // three tags fail, while leaving tags out passes through omitempty.
  const Case cases[] = {
      {R"({"name":"n","type":1,"pid":0})", ""},
      {R"({"name":"n","type":3,"pid":0})", Line("ResourceForm.Type", "Type", "oneof")},
      {R"({"name":"n","type":0,"pid":0})", Line("ResourceForm.Type", "Type", "required")},
      {R"({"name":"n","type":2})", Line("ResourceForm.Pid", "Pid", "required")},
      {R"({"name":"n","type":2,"pid":1,"tags":["a","b","c"]})", Line("ResourceForm.Tags", "Tags", "max")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    FakeContext c;
    c.req.body = tc.body;
    ResourceForm f;
    EXPECT_EQ(BindError(c, f), tc.want);
  }
}

TEST(BindJson, UndecodableBodiesGiveTheDecodersText) {
  // In order: no body, no JSON, a body that breaks off, text after the object, an array where an
  // object is needed, and a number for a text field.
  const char* bodies[] = {"", "not json", R"({"username":)", R"({"username":"a"} trailing)", "[1,2]",
                          R"({"username":5})"};
  for (const char* b : bodies) {
    SCOPED_TRACE(b);
    FakeContext c;
    c.req.body = b;
    LoginForm f;
    std::string msg = BindError(c, f);
    EXPECT_FALSE(msg.empty());
    // Validation lines start with "Key: ", so its absence shows that decoding failed before any
    // rule was checked.
    EXPECT_EQ(msg.find("Key: "), std::string::npos) << "a decoder failure, not a validation one: " << msg;
  }
  FakeContext c;
  c.req.body = R"({"username":5})";
  LoginForm f;
  EXPECT_NE(BindError(c, f).find("username"), std::string::npos) << "names the field";
}

struct ProjectQuery {
  std::uint64_t Id = 0;
  std::string Name;
  int Status = 0;
  bool Enabled = false;
};
QUILLON_RECORD(ProjectQuery, (), (Id, Name, Status, Enabled))

TEST(BindQuery, FillsFieldsNamedLikeTheParameters) {
  FakeContext c;
  // Query names must match the field exactly: the lower-case name would overwrite "ops" if case
  // were ignored as it is for JSON keys.
  c.req.query = {{"Name", "ops"}, {"Status", "-1"}, {"Enabled", "true"}, {"name", "ignored"}, {"Id", ""}};
  ProjectQuery q;
  // Starts at 9 so that the 0 expected below can only come from binding the empty value.
  q.Id = 9;
  webx::BindQuery(c, q);
  EXPECT_EQ(q.Name, "ops");
  EXPECT_EQ(q.Status, -1);
  EXPECT_TRUE(q.Enabled);
  EXPECT_EQ(q.Id, 0u) << "an empty value gives zero";
}

TEST(BindQuery, ConversionFailuresRaiseTheirText) {
  // One reason per pair: letters for a number, a minus sign for an unsigned field, a value above
  // the 2147483647 of a 32-bit int, and a word that is not accepted as a bool.
  const std::pair<const char*, const char*> cases[] = {
      {"Id", "abc"}, {"Id", "-1"}, {"Status", "99999999999"}, {"Enabled", "yes"}};
  for (auto [k, v] : cases) {
    SCOPED_TRACE(std::string(k) + "=" + v);
    FakeContext c;
    c.req.query = {{k, v}};
    ProjectQuery q;
    try {
      webx::BindQuery(c, q);
      // Reached only if BindQuery returns normally; without it a bind that raised nothing would
      // pass unnoticed.
      ADD_FAILURE() << "nothing raised";
    } catch (const base::biz::BizError& e) {
      EXPECT_EQ(e.Code(), 400);
      EXPECT_NE(e.Error().find(std::string("\"") + v + "\""), std::string::npos) << e.Error();
    }
  }
}

TEST(Params, QueryIntPathParamIntAndPaging) {
  quillon_test::LogCapture log;
  FakeContext c;
  c.req.query = {{"pageNum", "abc"}, {"empty", ""}, {"n", "-12"}};
  c.req.params = {{"id", "abc"}, {"ok", "42"}};
  EXPECT_EQ(webx::QueryInt(c, "missing", 1), 1);
  // An empty parameter falls back to the default here, whereas BindQuery turns it into zero.
  EXPECT_EQ(webx::QueryInt(c, "empty", 1), 1);
  EXPECT_EQ(webx::QueryInt(c, "n", 1), -12);
  try {
    webx::QueryInt(c, "pageNum", 1);
    ADD_FAILURE() << "nothing raised";
  } catch (const base::biz::BizError& e) {
    EXPECT_EQ(e.Code(), 400);
    EXPECT_EQ(e.Error(), "query param not int");
  }
  // The raised message stays general; the offending text and the parse error go to the log.
  EXPECT_NE(log.Text().find(" : query param not int: strconv.ParseInt: parsing \"abc\": invalid syntax"),
            std::string::npos)
      << log.Text();
  // A path parameter that is malformed or missing gives 0 without raising, so callers cannot tell
  // either from a real 0.
  EXPECT_EQ(webx::PathParamInt(c, "id"), 0);
  EXPECT_EQ(webx::PathParamInt(c, "missing"), 0);
  EXPECT_EQ(webx::PathParamInt(c, "ok"), 42);

  FakeContext none;
  auto p = webx::GetPageParam(none);
  EXPECT_EQ(p.PageNum, 1);
  EXPECT_EQ(p.PageSize, 10);
  FakeContext some;
  // An empty pageSize takes the default of 10, as if it had not been sent.
  some.req.query = {{"pageNum", "3"}, {"pageSize", ""}};
  p = webx::GetPageParam(some);
  EXPECT_EQ(p.PageNum, 3);
  EXPECT_EQ(p.PageSize, 10);
  // Goes back to the first context, whose pageNum is "abc", to show that paging raises on it and
  // does not use page 1.
  EXPECT_THROW(webx::GetPageParam(c), base::biz::BizError) << "pageNum=abc";
}

}  // namespace
