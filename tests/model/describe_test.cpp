/*
 * Checks how described records map to table names, columns and JSON, and back again. Each record
 * in dt is registered with a macro naming its bases and members, and the tests then look up the
 * field information, write values with ToJson and AppendJson, and read them with FromJson, whose
 * result tests false on success. Both ways of writing must give the same text, while the reading
 * tests cover key matching, number ranges and fields kept out of JSON. Naming rules, the stamping
 * of Model records and the empty page are covered as well. The tests share record types but no
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>

#include "base/model/model.hpp"
#include "base/model/result.hpp"

namespace dt {

using base::model::DateTime;
using base::model::Model;

// Gives no traits, so the table and columns come from the naming rules alone: ProjectEnv becomes
// t_project_env and MachineID becomes machine_id. Tags stays in the field list with an empty
// column name.
struct ProjectEnv : Model {
  std::uint64_t ProjectId = 0;
  std::string MachineID;
  std::string IP;
  std::string URL;
  std::vector<std::string> Tags;  // not a column
};
QUILLON_RECORD(ProjectEnv, (Model), (ProjectId, MachineID, IP, URL, Tags))

struct Account : Model {
  std::string Username;
  std::string Password;
  std::int8_t Status = 0;
  std::optional<DateTime> LastLoginTime;
  // The table is spelled out because the naming rule would not give the "sys" part. The json "-"
  // drops Password from JSON in both directions, while its column is still derived.
  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.table = "t_sys_account", .fields = {{.field = "Password", .json = "-"}}};
  }
};
QUILLON_RECORD(Account, (Model), (Username, Password, Status, LastLoginTime))

struct Inner {
  // An 8-bit integer must appear in JSON as a number, not as a character: 200 is written as 200.
  std::uint8_t Level = 0;
  double Ratio = 0;
};
QUILLON_RECORD(Inner, (), (Level, Ratio))

struct Form {
  std::int64_t Id = 0;
  std::string Username;
  // An unset optional is written as null, and a set but empty string as "", so the two stay
  // distinguishable.
  std::optional<std::string> Remark;
  std::vector<Inner> Items;
  std::optional<Inner> Extra;
  bool Enabled = false;
  std::int16_t Small = 0;
  static constexpr base::model::RecordTraits QuillonTraits() {
    // The column "-" leaves Id without a column, and the json name replaces the derived key "id".
    // The Username entry sets validation alone, so its key still counts as derived.
    return {.fields = {{.field = "Id", .column = "-", .json = "db_id"},
                       {.field = "Username", .validate = "required,min=4,max=16"}}};
  }
};
QUILLON_RECORD(Form, (), (Id, Username, Remark, Items, Extra, Enabled, Small))

// Described by hand rather than with QUILLON_RECORD, whose check would refuse to compile it.
struct Misspelt : Model {
  std::string Password;
  // "Pasword" matches no member here or in Model, which is what the compile-time check has to
  // notice.
  static constexpr base::model::RecordTraits QuillonTraits() { return {.fields = {{.field = "Pasword", .json = "-"}}}; }
};
BOOST_DESCRIBE_STRUCT(Misspelt, (Model), (Password))

// A member shadowing one of its base: the tree keeps a single "id".
struct Shadow : Model {
  std::string Id;
  std::map<std::string, int> Counts;
  boost::json::value Raw;
  // 0.01f is not exactly 0.01, so one writer formatting the float and another its widened double
  // would give different texts.
  float Share = 0;
  std::shared_ptr<Inner> Link;
};
QUILLON_RECORD(Shadow, (Model), (Id, Counts, Raw, Share, Link))

// A save form with a password: secret, so read from requests and never written out.
struct SecretForm {
  std::uint64_t Id = 0;
  std::string Name;
  std::string Password;
  static constexpr base::model::RecordTraits QuillonTraits() {
    // Unlike json "-", secret keeps the key "password" for reading and suppresses the field on
    // output alone.
    return {.fields = {{.field = "Password", .validate = "required", .secret = true}}};
  }
};
QUILLON_RECORD(SecretForm, (), (Id, Name, Password))

// The secret field reached through a base, a list and an optional.
struct SecretHolder : SecretForm {
  // The record has no traits of its own; the marking on Password has to follow each SecretForm
  // wherever it is nested.
  std::vector<SecretForm> Others;
  std::optional<SecretForm> Spare;
};
QUILLON_RECORD(SecretHolder, (SecretForm), (Others, Spare))

}  // namespace dt

using namespace base::model;

TEST(Describe, SecretFieldsAreReadFromJsonButNeverWritten) {
  EXPECT_TRUE(FindField<dt::SecretForm>("Password")->secret);
  EXPECT_EQ(FindField<dt::SecretForm>("Password")->json, "password") << "keeps its key for reading";
  EXPECT_FALSE(FindField<dt::SecretForm>("Name")->secret);
  EXPECT_TRUE(FindField<dt::SecretHolder>("Password")->secret) << "a base's trait holds in the derived record";

  // Each place holding a password gets its own value, so a failed search tells whether the base
  // member, the list element or the optional was written.
  dt::SecretHolder h;
  h.Id = 3;
  h.Name = "db";
  h.Password = "p-top";
  h.Others = {{1, "a", "p-list"}};
  h.Spare = dt::SecretForm{2, "b", "p-opt"};
  struct Case {
    const char* name;
    std::string text;
  };
  std::string direct, page;
  AppendJson(direct, h);
  AppendJson(page, PageResult<dt::SecretHolder>{1, {h}});
  const Case written[] = {
      {"tree", JsonText(ToJson(h))},
      {"text written directly", direct},
      {"page of records", page},
  };
  for (const auto& c : written) {
    SCOPED_TRACE(c.name);
    // The key is searched for as well as the values, so a password written as null or as an empty
    // string would also fail.
    for (const char* secret : {"p-top", "p-list", "p-opt", "password"})
      EXPECT_EQ(c.text.find(secret), std::string::npos) << c.text;
  }
  EXPECT_EQ(JsonText(ToJson(h)),
            R"({"id":3,"name":"db","others":[{"id":1,"name":"a"}],"spare":{"id":2,"name":"b"}})");

  // The second text is what the top-level Password must hold afterwards. In the last body the key
  // belongs to a list element, so the outer field stays empty.
  const std::pair<const char*, const char*> bodies[] = {
      {R"({"id":5,"name":"x","password":"typed"})", "typed"},
      {R"({"PASSWORD":"any case"})", "any case"},
      {R"({"others":[{"password":"in a list"}]})", ""},
  };
  for (const auto& [body, want] : bodies) {
    SCOPED_TRACE(body);
    dt::SecretHolder got;
    ASSERT_FALSE(FromJson(boost::json::parse(body), got));
    EXPECT_EQ(got.Password, want);
  }
  // Reads the last body again to look inside the list: the element must have received the value
  // the outer record did not.
  dt::SecretHolder nested;
  ASSERT_FALSE(FromJson(boost::json::parse(R"({"others":[{"password":"in a list"}]})"), nested));
  ASSERT_EQ(nested.Others.size(), 1u);
  EXPECT_EQ(nested.Others[0].Password, "in a list");
}

// The checks happen while compiling, so a broken rule stops the build; at run time the test has
// nothing left to do.
TEST(Traits, EveryNamedFieldMustExistInTheRecordOrItsBases) {
  static_assert(!detail::TraitsNameOnlyFields<dt::Misspelt>(), "a misspelt field name is caught");
  static_assert(detail::TraitsNameOnlyFields<dt::Account>());
  static_assert(detail::HasMember<dt::Account>("Id"), "fields of a base count");
  static_assert(!detail::HasMember<dt::Account>("password"), "names are exact");
  SUCCEED();
}

// A run of capitals is one word, and its last capital starts the next word when lower-case letters
// follow: HTTPServer splits before "Server" and gives http_server. A plural s stays with its
// initialism (user_ids), and digits stay with the letters before them (md5_sum).
TEST(Naming, SnakeCaseTreatsInitialismsAsOneWord) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"CreatorId", "creator_id"}, {"EnvId", "env_id"},     {"MachineID", "machine_id"}, {"IP", "ip"},
      {"URL", "url"},              {"HTTPServer", "http_server"}, {"UserIDs", "user_ids"}, {"Md5Sum", "md5_sum"},
      {"ProjectEnv", "project_env"}, {"Id", "id"},          {"DbSql", "db_sql"},         {"SSHPort", "ssh_port"},
      {"LastLoginTime", "last_login_time"}, {"already_snake", "already_snake"},
  };
  for (const auto& c : cases) EXPECT_EQ(SnakeCase(c.in), c.out) << c.in;
}

// Lower-cases the leading word, including a whole initialism: IPAddr becomes ipAddr and URLs
// becomes urls. Later initialisms keep their capitals, so MachineID gives machineID here but
// machine_id as a column.
TEST(Naming, JsonKeysAreLowerCamelCase) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"CreateTime", "createTime"}, {"Id", "id"}, {"ID", "id"}, {"IP", "ip"},
               {"IPAddr", "ipAddr"},         {"URLs", "urls"}, {"MachineID", "machineID"}, {"pageNum", "pageNum"}};
  for (const auto& c : cases) EXPECT_EQ(LowerCamelCase(c.in), c.out) << c.in;
}

TEST(Describe, TablesColumnsAndJsonKeysWithBaseFieldsFirst) {
  EXPECT_EQ(TableName<dt::ProjectEnv>(), "t_project_env");
  EXPECT_EQ(TableName<dt::Account>(), "t_sys_account");
  std::vector<std::string> names, cols, keys;
  // One pass fills the three lists, so an index means the same field in each. Seven fields come
  // from Model, which puts ProjectId at index 7.
  for (const auto& f : Fields<dt::ProjectEnv>()) {
    names.emplace_back(f.name);
    cols.push_back(f.column);
    keys.push_back(f.json);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Id", "CreateTime", "CreatorId", "Creator", "UpdateTime", "ModifierId",
                                             "Modifier", "ProjectId", "MachineID", "IP", "URL", "Tags"}));
  EXPECT_EQ(cols, (std::vector<std::string>{"id", "create_time", "creator_id", "creator", "update_time", "modifier_id",
                                            "modifier", "project_id", "machine_id", "ip", "url", ""}));
  EXPECT_EQ(keys[1], "createTime");
  EXPECT_EQ(keys[7], "projectId");
  // Depth counts the inheritance steps up to the declaring record: 1 for a field of Model, 0 for
  // one of ProjectEnv itself.
  EXPECT_EQ(Fields<dt::ProjectEnv>()[0].depth, 1);
  EXPECT_EQ(Fields<dt::ProjectEnv>()[7].depth, 0);

  const FieldInfo* id = FindField<dt::Form>("Id");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->json, "db_id");
  EXPECT_TRUE(id->jsonExplicit);
  // A column of "-" in the traits is reported as an empty name, just as for Tags above.
  EXPECT_EQ(id->column, "");
  EXPECT_EQ(FindField<dt::Form>("Username")->validate, "required,min=4,max=16");
  EXPECT_FALSE(FindField<dt::Form>("Username")->jsonExplicit);
}

TEST(Describe, VisitFieldReachesBaseMembersByName) {
  dt::ProjectEnv e;
  // The name is matched at run time, so the callback is compiled for members of several types; the
  // assignment therefore sits behind a compile-time type test. The result tells whether a field of
  // that name was found.
  EXPECT_TRUE(VisitField(e, "CreatorId", [](const FieldInfo& fi, auto& m) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(m)>, std::uint64_t>) m = 42;
    EXPECT_EQ(fi.depth, 1);
  }));
  EXPECT_EQ(e.CreatorId, 42u);
  EXPECT_FALSE(VisitField(e, "Nope", [](const FieldInfo&, auto&) {}));
}

TEST(Describe, ToJsonWritesEveryKindAndNeverThePassword) {
  dt::Account a;
  a.Id = 7;
  a.Username = "admin";
  a.Password = "5f933566e6a228758725650790720349";
  a.Status = -1;
  // The offset is kept as written, and the trailing zero of the fraction is dropped: .120 comes
  // out as .12.
  a.CreateTime = DateTime::ParseRfc3339("2024-01-02T15:04:05.120+08:00");
  std::string json = boost::json::serialize(ToJson(a));
  EXPECT_EQ(json,
            R"({"id":7,"createTime":"2024-01-02T15:04:05.12+08:00","creatorId":0,"creator":"","updateTime":null,)"
            R"("modifierId":0,"modifier":"","username":"admin","status":-1,"lastLoginTime":null})");
  EXPECT_EQ(json.find("5f4dcc"), std::string::npos);

  dt::Form f;
  // Everything else keeps its default, so the expected text also shows empty optionals written as
  // null. The 0.5 appears as 5E-1, the serializer's form for doubles.
  f.Items = {{200, 0.5}};
  EXPECT_EQ(boost::json::serialize(ToJson(f)),
            R"({"db_id":0,"username":"","remark":null,"items":[{"level":200,"ratio":5E-1}],"extra":null,)"
            R"("enabled":false,"small":0})");
  EXPECT_EQ(boost::json::serialize(ToJson(std::vector<dt::Inner>{})), "[]");
}

TEST(Describe, FromJsonMatchesKeysAndReportsBadValues) {
  dt::Form f;
  // Keys match without regard to case, including the explicit db_id. The value -300 would not fit
  // 8 bits but fits the 16 of Small.
  auto err = FromJson(boost::json::parse(R"({"DB_ID":-3,"USERNAME":"bob","remark":"x","items":[{"level":3}],)"
                                         R"("extra":{"ratio":2},"enabled":true,"small":-300})"),
                      f);
  EXPECT_FALSE(err) << err.Error();
  EXPECT_EQ(f.Id, -3);
  EXPECT_EQ(f.Username, "bob");
  EXPECT_EQ(f.Remark, "x");
  ASSERT_EQ(f.Items.size(), 1u);
  EXPECT_EQ(f.Items[0].Level, 3);
  ASSERT_TRUE(f.Extra);
  EXPECT_EQ(f.Extra->Ratio, 2);
  EXPECT_TRUE(f.Enabled);
  EXPECT_EQ(f.Small, -300);

  dt::Account a;
  // The key of an omitted field is passed over without an error, and the other keys of the same
  // body are still read.
  EXPECT_FALSE(FromJson(boost::json::parse(R"({"password":"leak","status":1})"), a));
  EXPECT_EQ(a.Password, "");  // an omitted field is not read either
  EXPECT_EQ(a.Status, 1);

  // Each row breaks a different rule: 300 is above the int8 maximum of 127, a string is not turned
  // into a number, a time must be RFC 3339, and an unsigned field takes no negative value.
  struct Bad {
    const char* json;
    const char* needle;
  } bad[] = {{R"({"status":300})", "field status of type int8"},
             {R"({"status":"1"})", "string into field status"},
             {R"({"createTime":"yesterday"})", "RFC 3339"},
             {R"({"id":-1})", "field id of type uint64"}};
  for (const auto& b : bad) {
    dt::Account x;
    Err e = FromJson(boost::json::parse(b.json), x);
    ASSERT_TRUE(e) << b.json;
    EXPECT_NE(e.Error().find(b.needle), std::string::npos) << e.Error();
  }
}

// Numbers written with a fraction or an exponent reach integer fields as doubles: only whole
// values the field can hold are taken; the rest (infinity from 1e400 included) are refused, never
// converted (converting an out-of-range double is undefined and gave arbitrary values).
TEST(Describe, FromJsonTakesDoublesIntoIntegersOnlyWhenTheyFit) {
  // The bounds are uneven: -2^63 is an int64 and exactly a double, while 2^63-1 is not and rounds
  // up to 2^63. A plain comparison with the maximum converted to double would thus let 2^63
  // through.
  struct Case {
    const char* json;
    bool ok;
    std::int64_t id;
    std::int16_t small;
  } cases[] = {
      {R"({"db_id":3.0,"Small":-32768.0})", true, 3, -32768},
      {R"({"db_id":-9.223372036854775808e18})", true, INT64_MIN, 0},
      {R"({"db_id":9.223372036854775808e18})", false, 0, 0},  // 2^63: one past int64
      {R"({"db_id":1e400})", false, 0, 0},
      {R"({"db_id":-1e400})", false, 0, 0},
      {R"({"db_id":1e19})", false, 0, 0},
      {R"({"db_id":2.5})", false, 0, 0},
      {R"({"Small":32768.0})", false, 0, 0},
      {R"({"Small":-32769.0})", false, 0, 0},
      {R"({"Small":1e300})", false, 0, 0},
  };
  for (const auto& c : cases) {
    dt::Form f;
    Err e = FromJson(boost::json::parse(c.json), f);
    EXPECT_EQ(!e, c.ok) << c.json << ": " << (e ? e.Error() : "");
    if (c.ok && !e) {
      EXPECT_EQ(f.Id, c.id) << c.json;
      EXPECT_EQ(f.Small, c.small) << c.json;
    }
  }
  dt::Account a;  // Id is uint64: 2^64 is one past it
  EXPECT_TRUE(FromJson(boost::json::parse(R"({"id":1.8446744073709551616e19})"), a));
  // 1.8e19 lies above the int64 maximum (about 9.22e18) but below 2^64, so it shows that the
  // unsigned range is the one applied.
  EXPECT_FALSE(FromJson(boost::json::parse(R"({"id":1.8e19})"), a));
  EXPECT_EQ(a.Id, 18000000000000000000ull);
}

TEST(Model, SetBaseInfoStampsNewAndStoredRecords) {
  LoginAccount admin{1, "admin"};
  // An Id of 0 marks the record as new, so creator and modifier are both set, and the two times
  // must be the same instant rather than two readings of the clock.
  dt::Account fresh;
  fresh.SetBaseInfo(admin);
  ASSERT_TRUE(fresh.CreateTime && fresh.UpdateTime);
  EXPECT_EQ(*fresh.CreateTime, *fresh.UpdateTime);
  EXPECT_EQ(fresh.CreatorId, 1u);
  EXPECT_EQ(fresh.ModifierId, 1u);
  EXPECT_EQ(fresh.Creator, "admin");
  EXPECT_EQ(fresh.Modifier, "admin");

  // A non-zero Id marks a stored record: the creator fields are left alone, even the empty
  // CreateTime, and just the modifier fields change.
  dt::Account stored;
  stored.Id = 5;
  stored.CreatorId = 9;
  stored.Creator = "first";
  stored.SetBaseInfo(admin);
  EXPECT_FALSE(stored.CreateTime);
  EXPECT_TRUE(stored.UpdateTime);
  EXPECT_EQ(stored.CreatorId, 9u);
  EXPECT_EQ(stored.Creator, "first");
  EXPECT_EQ(stored.ModifierId, 1u);
  EXPECT_EQ(stored.Modifier, "admin");

  // Without an account the times are still stamped, but names and ids keep what they held.
  dt::Account anonymous;
  anonymous.Modifier = "kept";
  anonymous.SetBaseInfo();
  EXPECT_TRUE(anonymous.CreateTime);
  EXPECT_EQ(anonymous.Modifier, "kept");
  EXPECT_EQ(anonymous.CreatorId, 0u);
}

TEST(Model, EmptyPageIsAnEmptyListNotNull) {
  PageResult<dt::Account> empty;
  EXPECT_EQ(boost::json::serialize(ToJson(empty)), R"({"total":0,"list":[]})");
  EXPECT_EQ(boost::json::serialize(ToJson(PageParam{})), R"({"pageNum":1,"pageSize":10})");
}

// Answers are written straight to text: it must be the very text of the tree, for every kind.
TEST(Describe, TextWrittenDirectlyEqualsTheTextOfTheTree) {
  dt::Account a;
  a.Id = std::numeric_limits<std::uint64_t>::max();
  // The length is passed so that the string holds exactly these 11 bytes, the invalid one
  // included.
  a.Username = std::string("q\"u\\o\n\x01\xff\xe4\xb8\xad", 11);  // escapes, a bad byte, a good 3-byte one
  a.Password = "secret";
  a.Status = std::numeric_limits<std::int8_t>::min();
  a.CreateTime = DateTime::ParseRfc3339("2024-01-02T15:04:05.120+08:00");
  a.LastLoginTime = DateTime::ParseRfc3339("0001-01-01T00:00:00Z");
  dt::Form f;
  f.Items = {{200, 0.5}, {0, -1e-7}};
  f.Extra = dt::Inner{1, 1e21};
  f.Remark = "";
  dt::Shadow sh;
  sh.Id = "text id";
  sh.Counts = {{"b", 2}, {"a", 1}};
  sh.Raw = boost::json::parse(R"({"k":[1,2.5,"x",null,true]})");
  sh.Share = 0.01f;
  sh.Link = std::make_shared<dt::Inner>(dt::Inner{3, 0});
  PageResult<dt::Account> page{2, {a, dt::Account{}}};
  // The tree's text is the reference. The lambda is generic, so each call below compiles both
  // writers for another type.
  auto same = [](const auto& v) {
    std::string direct;
    AppendJson(direct, v);
    EXPECT_EQ(direct, JsonText(ToJson(v)));
  };
  same(a);
  same(f);
  same(sh);
  // A default record covers the null pointer, the empty map and the null raw value.
  same(dt::Shadow{});
  same(page);
  same(PageResult<dt::Account>{});
  same(std::vector<dt::Form>{f, dt::Form{}});
  same(std::vector<std::string>{"a", ""});
  same(std::optional<dt::Inner>{});
  // Equal texts would also result if both writers let the password out, so its absence is checked
  // separately.
  EXPECT_EQ(JsonText(ToJson(a)).find("secret"), std::string::npos);
}
