/*
 * Exercises two ways of filling described records by field name: Copy moves values from one record
 * to another, and Map2Struct decodes a map of loosely typed values into one. The records below are
 * built in pairs whose field names agree while their types differ, so each conversion rule has a
 * field that shows it. QUILLON_RECORD has to list a member for the two functions to find it. Both
 * answer an Err that tests false on success, which is why the tests assert falsehood for a call
 * that worked.
 */
#include "base/utils/copy.hpp"

#include "base/model/model.hpp"

#include <gtest/gtest.h>

using base::model::Err;
using base::utils::AnyMap;
using base::utils::Case2Camel;
using base::utils::Copy;
using base::utils::Map2Struct;

namespace copytest {

// ---- records shaped like a request form and the entity it becomes ----

struct Base {
  // Unsigned here but signed in Form, so copying an Id has to convert it.
  std::uint64_t Id = 0;
  std::string Creator;
};
QUILLON_RECORD(Base, (), (Id, Creator))

struct Settings {
  std::string Host;
  int Port = 0;
};
QUILLON_RECORD(Settings, (), (Host, Port))

struct SettingsForm {
  // Shares Host and Port with Settings but is another type with a wider Port, which forces a copy
  // field by field; Extra has no counterpart there.
  std::string Host;
  std::int64_t Port = 0;
  std::string Extra;
};
QUILLON_RECORD(SettingsForm, (), (Host, Port, Extra))

struct Entity : Base {
  std::string Name;
  std::int8_t Type = 0;
  std::string Params;
  // The defaults here and in Nick are markers: "keep" shows a field that was left alone, "old" one
  // that was emptied.
  std::string Remark = "keep";
  int Ratio = 0;
  std::shared_ptr<int> Weight;
  std::optional<std::string> Nick = "old";
  Settings Conf;
  std::shared_ptr<Settings> ConfPtr;
};
// Naming Base in the second argument makes Id and Creator reachable as if they were the entity's
// own fields.
QUILLON_RECORD(Entity, (Base), (Name, Type, Params, Remark, Ratio, Weight, Nick, Conf, ConfPtr))

struct Form {
  // Almost every field differs in type from its namesake in Entity: optional against plain text,
  // wide against 8-bit integer, map against text, floating against integer, value against pointer.
  std::int64_t Id = 0;
  std::optional<std::string> Name;
  std::int64_t Type = 0;
  std::map<std::string, std::string> Params;
  double Ratio = 0;
  int Weight = 0;
  std::optional<std::string> Nick;
  SettingsForm Conf;
  SettingsForm ConfPtr;
  std::string OnlyInForm;
};
QUILLON_RECORD(Form, (), (Id, Name, Type, Params, Ratio, Weight, Nick, Conf, ConfPtr, OnlyInForm))

struct Item {
  std::string Name;
  int N = 0;
};
QUILLON_RECORD(Item, (), (Name, N))

struct ItemVo {
  std::string Name;
  long N = 0;
  // Item has no Tag, so a converted element still shows this default.
  std::string Tag = "fresh";
};
QUILLON_RECORD(ItemVo, (), (Name, N, Tag))

// Methods take part when a record describes them.
struct Person {
  std::string First;
  std::string Last;
  std::string Alias;
  std::string FullName() const { return First + " " + Last; }
};
// FullName is a method listed among the fields, so it can serve as a source value.
QUILLON_RECORD(Person, (), (First, Last, Alias, FullName))

struct Card {
  std::string FullName;
  std::string First;
  // Not listed in the record, so a copy cannot fill it directly; it changes only when Alias is
  // called.
  std::string seen;
  void Alias(const std::string& a) { seen = "alias:" + a; }
};
QUILLON_RECORD(Card, (), (FullName, First, Alias))

// A field type with the SQL layer's value-scanning operation.
struct Upper {
  std::string v;
  // Takes text alone. The pointer form of any_cast gives null for another type instead of
  // throwing, and the call then answers an Err and leaves v as it was.
  Err Scan(const std::any& in) {
    if (const auto* s = std::any_cast<std::string>(&in)) {
      v = *s;
      // The cast to unsigned char is needed because toupper is undefined for negative values,
      // which a plain char may hold.
      for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return {};
    }
    return Err::New("not text");
  }
};
struct Scanned {
  Upper Code;
  Upper Num;
};
QUILLON_RECORD(Scanned, (), (Code, Num))
struct Raw {
  // Code fits Scan and Num does not, so one copy shows both outcomes.
  std::string Code;
  int Num = 0;
};
QUILLON_RECORD(Raw, (), (Code, Num))

// ---- status records filled from command output ----

struct Mem {
  int Count = 0;
  std::uint64_t Total = 0;
};
QUILLON_RECORD(Mem, (), (Count, Total))

struct Outer {
  // Adds a second pointer level, so that a path such as Out.Inner.count has two records to create.
  std::shared_ptr<Mem> Inner;
};
QUILLON_RECORD(Outer, (), (Inner))

struct Status {
  // One field for each kind of target: integers of several widths, floating numbers, text, kinds
  // that are not supported, and optional or shared pointers to both values and records.
  int TotalTask = 0;
  std::int8_t Small = 0;
  std::uint32_t Free = 0;
  float CpuUs = 0;
  double Load = 0;
  std::string Name;
  std::string UserName;
  bool Enabled = false;
  std::vector<int> List;
  std::map<std::string, int> Tags;
  std::optional<int> MaybeInt;
  std::shared_ptr<std::string> MaybeText;
  std::shared_ptr<Mem> MemInfo;
  std::optional<Mem> MemOpt;
  // A record held by value, the counterpart of MemInfo and MemOpt: dotted keys reach through a
  // pointer or an optional but not into this one.
  Mem MemValue;
  std::shared_ptr<Outer> Out;
};
QUILLON_RECORD(Status, (), (TotalTask, Small, Free, CpuUs, Load, Name, UserName, Enabled, List, Tags, MaybeInt,
                            MaybeText, MemInfo, MemOpt, MemValue, Out))

// An entity embedding the console's base entity, as the save handlers use it.
struct Machine : base::model::Model {
  std::string Name;
  std::string Ip;
};
QUILLON_RECORD(Machine, (base::model::Model), (Name, Ip))

struct MachineForm {
  std::int64_t Id = 0;
  std::string Name;
  std::optional<std::string> Ip;
};
QUILLON_RECORD(MachineForm, (), (Id, Name, Ip))

}  // namespace copytest

using namespace copytest;

// ------------------------------------------------------------------------------------------

TEST(CopyTest, UnaddressableDestinationsAndNullSource) {
  Form f;
  const Entity constEntity;
  Entity* nullEntity = nullptr;
  // The destination must be something the caller can see change, so a temporary, a const object, a
  // null pointer and a pointer to const are all turned down with the same text.
  EXPECT_EQ(Copy(Entity{}, f).Error(), "copy to value is unaddressable");
  EXPECT_EQ(Copy(constEntity, f).Error(), "copy to value is unaddressable");
  EXPECT_EQ(Copy(nullEntity, f).Error(), "copy to value is unaddressable");
  EXPECT_EQ(Copy(static_cast<const Entity*>(&constEntity), f).Error(), "copy to value is unaddressable");

  Entity e;
  e.Name = "n";
  const Form* nullForm = nullptr;
  // A null source is no error; the destination simply stays as it is.
  EXPECT_FALSE(Copy(&e, nullForm));
  EXPECT_FALSE(Copy(e, std::shared_ptr<Form>()));
  EXPECT_EQ(e.Name, "n");
}

TEST(CopyTest, FormIntoEntity) {
  Form f;
  f.Id = 42;
  f.Name = "web-1";
  // 300 - 256 = 44, the value expected below.
  f.Type = 300;  // wraps into the 8-bit field
  // Entity has a plain text under this name, and there is no conversion from map to text.
  f.Params = {{"k", "v"}};
  f.Ratio = -2.7;
  f.Weight = 5;
  f.Nick = std::nullopt;
  f.Conf = {"db.local", 3306, "x"};
  f.ConfPtr = {"cache.local", 6379, "y"};
  f.OnlyInForm = "ignored";

  Entity e;
  e.Params = "unchanged";
  // Copied by pointer here; other tests pass the destination by reference, and both are accepted.
  ASSERT_FALSE(Copy(&e, f));
  EXPECT_EQ(e.Id, 42u) << "a signed form Id sets the unsigned Id of the embedded base";
  EXPECT_EQ(e.Name, "web-1") << "an optional form text becomes plain text";
  EXPECT_EQ(e.Type, 44) << "wide integers wrap when narrowed";
  EXPECT_EQ(e.Params, "unchanged") << "a map is no text: left alone without error";
  EXPECT_EQ(e.Remark, "keep") << "a field the source lacks keeps its value";
  EXPECT_EQ(e.Creator, "");
  EXPECT_EQ(e.Ratio, -2) << "floating values truncate toward zero";
  ASSERT_TRUE(e.Weight);
  EXPECT_EQ(*e.Weight, 5) << "a null pointer field is allocated";
  EXPECT_FALSE(e.Nick.has_value()) << "a null source pointer empties a pointer destination";
  EXPECT_EQ(e.Conf.Host, "db.local") << "records of other types are copied field by field";
  EXPECT_EQ(e.Conf.Port, 3306);
  ASSERT_TRUE(e.ConfPtr);
  EXPECT_EQ(e.ConfPtr->Host, "cache.local");
  EXPECT_EQ(e.ConfPtr->Port, 6379);
}

TEST(CopyTest, SaveFormIntoEntityWithTheBaseEntity) {
  MachineForm f{12, "web", "10.0.0.1"};
  Machine m;
  // The form has no Creator, so a save must not wipe the one already stored in the embedded base.
  m.Creator = "admin";
  ASSERT_FALSE(Copy(&m, f));
  EXPECT_EQ(m.Id, 12u);
  EXPECT_EQ(m.Name, "web");
  EXPECT_EQ(m.Ip, "10.0.0.1");
  EXPECT_EQ(m.Creator, "admin");
}

TEST(CopyTest, NullFormPointerLeavesPlainFieldUnchanged) {
  // An empty optional leaves a plain destination alone, whereas Nick above, itself optional, is
  // emptied by the same input.
  Form f;  // Name is null
  Entity e;
  e.Name = "before";
  ASSERT_FALSE(Copy(e, f));
  EXPECT_EQ(e.Name, "before");
}

TEST(CopyTest, SourceByPointerAndSmartPointer) {
  Form f;
  f.Id = 7;
  Entity a, b;
  // The source may be a raw or a shared pointer, and the record behind it is what gets copied.
  ASSERT_FALSE(Copy(&a, &f));
  ASSERT_FALSE(Copy(b, std::make_shared<Form>(f)));
  EXPECT_EQ(a.Id, 7u);
  EXPECT_EQ(b.Id, 7u);
}

TEST(CopyTest, SequenceOfRecordsIsAppended) {
  std::vector<Item> src{{"a", 1}, {"b", 2}, {"c", 3}};
  // One element is already present, so 1 + 3 = 4 are expected and the copies start at index 1.
  // They are converted from Item to ItemVo and put behind new pointers on the way.
  std::vector<std::shared_ptr<ItemVo>> dst{std::make_shared<ItemVo>(ItemVo{"existing", 0, "old"})};
  ASSERT_FALSE(Copy(&dst, src));
  ASSERT_EQ(dst.size(), 4u);
  EXPECT_EQ(dst[0]->Name, "existing");
  EXPECT_EQ(dst[1]->Name, "a");
  EXPECT_EQ(dst[3]->N, 3);
  EXPECT_EQ(dst[3]->Tag, "fresh") << "each element starts as a fresh record";

  std::vector<std::shared_ptr<Item>> withNull{std::make_shared<Item>(Item{"x", 9}), nullptr};
  std::vector<ItemVo> plain;
  // Null elements are not skipped, so positions in the result still match those in the source.
  ASSERT_FALSE(Copy(plain, withNull));
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].N, 9);
  EXPECT_EQ(plain[1].Name, "") << "a null element appends a zero record";
  EXPECT_EQ(plain[1].N, 0);

  std::vector<ItemVo> one;
  // A single record counts as a sequence of one and is appended.
  ASSERT_FALSE(Copy(one, Item{"single", 1}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Name, "single");
}

TEST(CopyTest, SequenceIntoSingleRecordIsRejected) {
  std::vector<Item> src{{"a", 1}};
  ItemVo dst;
  // There is no rule for picking one element, so an error is expected and not the first item.
  EXPECT_TRUE(Copy(dst, src));
}

TEST(CopyTest, NonRecordValues) {
  int i = 1;
  ASSERT_FALSE(Copy(i, 5));
  EXPECT_EQ(i, 5);
  std::vector<int> v{1};
  // Values of the same non-record type are assigned whole: {1} becomes {2, 3}, whereas a vector of
  // records would have been appended to.
  ASSERT_FALSE(Copy(v, std::vector<int>{2, 3}));
  EXPECT_EQ(v, (std::vector<int>{2, 3}));
  std::string s = "same";
  ASSERT_FALSE(Copy(s, 5));  // different non-record types: nothing copied
  EXPECT_EQ(s, "same");
}

TEST(CopyTest, MethodsOfDescribedRecords) {
  Person p{"Ada", "Lovelace", "countess"};
  Card c;
  // Methods work in both directions here: FullName() is called on the source, and Alias is called
  // on the destination with the source's text.
  ASSERT_FALSE(Copy(c, p));
  EXPECT_EQ(c.FullName, "Ada Lovelace") << "a source method named like a destination field fills it";
  EXPECT_EQ(c.First, "Ada");
  EXPECT_EQ(c.seen, "alias:countess") << "a destination method named like a source field receives it";
}

TEST(CopyTest, ScanOfTheSqlLayer) {
  Raw r{"ab", 3};
  Scanned s;
  // Num hands an int to Scan, which fails, yet the copy as a whole still succeeds.
  ASSERT_FALSE(Copy(s, r));
  EXPECT_EQ(s.Code.v, "AB");
  EXPECT_EQ(s.Num.v, "") << "a failing Scan takes nothing and is no error";
}

// ------------------------------------------------------------------------------------------

TEST(Map2StructTest, TextNumbers) {
  Status s;
  // The map key starts in lower case and is matched to the field TotalTask by raising its first
  // letter.
  AnyMap ok{{"totalTask", std::string("12")}};
  ASSERT_FALSE(Map2Struct(ok, &s));
  EXPECT_EQ(s.TotalTask, 12);

  // Blanks are not trimmed, and the message quotes the text as it was given and names the field,
  // not the key.
  AnyMap spaced{{"totalTask", std::string(" 12")}};
  EXPECT_EQ(Map2Struct(spaced, s).Error(), "cannot parse 'TotalTask' as int: parsing \" 12\": invalid syntax");
}

TEST(Map2StructTest, DecodeTable) {
  struct Case {
    std::string key;
    std::any value;
    std::string wantError;  // empty: success
    // Left null where the error text is all that matters.
    std::function<bool(const Status&)> check;
  };
  // Text and numbers follow different rules. Text is parsed with its prefix, so "010" is octal 8
  // and "0x1f" is 31, and "200" is out of range for the 8-bit field. A number is converted
  // instead: 300 wraps to 44 and -7.9 is cut to -7. Negative input for an unsigned field is an
  // error either way. Near the end come the nulls: an empty any and a nullptr are skipped, while a
  // typed null pointer sets the text to empty.
  const std::vector<Case> cases = {
      {"totalTask", std::string("0x1f"), "", [](auto& s) { return s.TotalTask == 31; }},
      {"totalTask", std::string("010"), "", [](auto& s) { return s.TotalTask == 8; }},
      {"totalTask", std::string("0b101"), "", [](auto& s) { return s.TotalTask == 5; }},
      {"totalTask", std::string("0o17"), "", [](auto& s) { return s.TotalTask == 15; }},
      {"totalTask", std::string("-1_000"), "", [](auto& s) { return s.TotalTask == -1000; }},
      {"totalTask", std::string(""), "cannot parse 'TotalTask' as int: parsing \"\": invalid syntax", nullptr},
      {"totalTask", std::string("1__0"), "cannot parse 'TotalTask' as int: parsing \"1__0\": invalid syntax", nullptr},
      {"totalTask", true, "", [](auto& s) { return s.TotalTask == 1; }},
      {"totalTask", -7.9, "", [](auto& s) { return s.TotalTask == -7; }},
      {"totalTask", std::uint64_t{5}, "", [](auto& s) { return s.TotalTask == 5; }},
      {"totalTask", std::vector<std::any>{},
       "'TotalTask' expected type 'int32', got unconvertible type '[]interface {}'", nullptr},
      {"small", std::string("200"), "cannot parse 'Small' as int: parsing \"200\": value out of range", nullptr},
      {"small", std::string("-128"), "", [](auto& s) { return s.Small == -128; }},
      {"small", 300, "", [](auto& s) { return s.Small == 44; }},
      {"free", std::string("-1"), "cannot parse 'Free' as uint: parsing \"-1\": invalid syntax", nullptr},
      {"free", -1, "cannot parse 'Free', -1 overflows uint", nullptr},
      {"free", -1.5, "cannot parse 'Free', -1.500000 overflows uint", nullptr},
      {"free", std::string("4294967296"), "cannot parse 'Free' as uint: parsing \"4294967296\": value out of range",
       nullptr},
      {"free", std::string("4294967295"), "", [](auto& s) { return s.Free == 4294967295u; }},
      {"free", 2.9, "", [](auto& s) { return s.Free == 2u; }},
      {"cpuUs", std::string("0.5"), "", [](auto& s) { return s.CpuUs == 0.5f; }},
      {"cpuUs", std::string("abc"), "cannot parse 'CpuUs' as float: parsing \"abc\": invalid syntax", nullptr},
      {"cpuUs", std::string("1e39"), "cannot parse 'CpuUs' as float: parsing \"1e39\": value out of range", nullptr},
      {"load", std::string("1e39"), "", [](auto& s) { return s.Load == 1e39; }},
      {"load", std::string("+2.5"), "", [](auto& s) { return s.Load == 2.5; }},
      {"load", 3, "", [](auto& s) { return s.Load == 3.0; }},
      {"name", 3.0, "", [](auto& s) { return s.Name == "3"; }},
      {"name", 0.1, "", [](auto& s) { return s.Name == "0.1"; }},
      {"name", 1e21, "", [](auto& s) { return s.Name == "1000000000000000000000"; }},
      {"name", true, "", [](auto& s) { return s.Name == "1"; }},
      {"name", -12, "", [](auto& s) { return s.Name == "-12"; }},
      {"name", std::vector<std::uint8_t>{'h', 'i'}, "", [](auto& s) { return s.Name == "hi"; }},
      {"name", AnyMap{}, "'Name' expected type 'string', got unconvertible type 'map[string]interface {}'", nullptr},
      {"user_name", std::string("root"), "", [](auto& s) { return s.UserName == "root"; }},
      {"enabled", std::string("true"), "Enabled: unsupported type: bool", nullptr},
      {"list", std::string("1"), "List: unsupported type: slice", nullptr},
      {"tags", std::string("1"), "Tags: unsupported type: map", nullptr},
      {"memValue", std::string("1"), "MemValue: unsupported type: struct", nullptr},
      {"maybeInt", std::string("5"), "", [](auto& s) { return s.MaybeInt == 5; }},
      {"maybeText", 8080, "", [](auto& s) { return s.MaybeText && *s.MaybeText == "8080"; }},
      {"maybeInt", std::string("x"), "cannot parse 'MaybeInt' as int: parsing \"x\": invalid syntax",
       [](auto& s) { return !s.MaybeInt.has_value(); }},
      {"noSuchField", std::string("x"), "", nullptr},
      {"name", std::any(), "", [](auto& s) { return s.Name == "unchanged"; }},  // null values are skipped
      {"name", nullptr, "", [](auto& s) { return s.Name == "unchanged"; }},
      {"name", static_cast<const std::string*>(nullptr), "", [](auto& s) { return s.Name.empty(); }},
      {"name", boost::json::value("j"), "", [](auto& s) { return s.Name == "j"; }},
      {"totalTask", boost::json::value(12.0), "", [](auto& s) { return s.TotalTask == 12; }},
  };
  for (const auto& c : cases) {
    // A new record for each case, so no value can carry over. The preset name tells a skipped
    // input, which leaves "unchanged", from one that empties the text.
    Status s;
    s.Name = "unchanged";
    AnyMap m{{c.key, c.value}};
    Err err = Map2Struct(m, s);
    // A successful Err has an empty text, so one comparison serves both outcomes.
    EXPECT_EQ(err.Error(), c.wantError) << c.key;
    // The check also runs after a failure if one is given, as for maybeInt, which must stay empty
    // when its text cannot be parsed.
    if (c.check) {
      EXPECT_TRUE(c.check(s)) << c.key;
    }
  }
}

TEST(Map2StructTest, PointerFieldsFollowTheirInput) {
  Status s;
  s.MaybeInt = 3;
  // The pointer keeps its type inside the any, which sets it apart from a bare nullptr that would
  // be skipped.
  AnyMap m{{"maybeInt", static_cast<int*>(nullptr)}};
  ASSERT_FALSE(Map2Struct(m, s));
  EXPECT_FALSE(s.MaybeInt.has_value()) << "a null pointer input empties a pointer field";

  int seven = 7;
  // The address is stored, not the number, so decoding has to read through it.
  AnyMap p{{"totalTask", &seven}};
  ASSERT_FALSE(Map2Struct(p, s));
  EXPECT_EQ(s.TotalTask, 7) << "one pointer level of the input is followed";
}

TEST(Map2StructTest, DottedKeysFillPointedRecords) {
  Status s;
  // Two keys share the prefix MemInfo, which starts out null: the record is created once and both
  // values land in it, count 3 and total 1024. Out.Inner.count has to create Out and then Inner
  // before it can store 5.
  AnyMap m{{"MemInfo.count", std::string("3")},
           {"MemInfo.total", std::string("1024")},
           {"MemOpt.count", std::string("4")},
           {"Out.Inner.count", std::string("5")},
           {"totalTask", std::string("1")}};
  ASSERT_FALSE(Map2Struct(m, s));
  ASSERT_TRUE(s.MemInfo);
  EXPECT_EQ(s.MemInfo->Count, 3);
  EXPECT_EQ(s.MemInfo->Total, 1024u);
  ASSERT_TRUE(s.MemOpt.has_value());
  EXPECT_EQ(s.MemOpt->Count, 4);
  ASSERT_TRUE(s.Out && s.Out->Inner);
  EXPECT_EQ(s.Out->Inner->Count, 5);
  EXPECT_EQ(s.TotalTask, 1);
  // Five keys went in and four had a dot. Since the map is changed, a caller who needs it again
  // has to keep a copy.
  EXPECT_EQ(m.size(), 1u) << "dotted keys are taken out of the caller's map";
  EXPECT_TRUE(m.count("totalTask"));

  auto existing = std::make_shared<Mem>(Mem{1, 99});
  Status t;
  t.MemInfo = existing;
  AnyMap again{{"MemInfo.count", std::string("2")}};
  ASSERT_FALSE(Map2Struct(again, t));
  // Comparing pointers shows that the record was not replaced, so other holders see the new count,
  // and Total, which no key names, keeps its 99.
  EXPECT_EQ(t.MemInfo, existing) << "a present record is filled in place";
  EXPECT_EQ(existing->Total, 99u);
}

TEST(Map2StructTest, DottedKeyFailures) {
  struct Case {
    std::string key, wantError;
  };
  // A segment before the last dot has to name a pointer to a record. An unknown name is passed
  // over without error, and so is memInfo, since these segments are not converted. The last
  // segment is: count finds Count.
  for (const Case& c : std::vector<Case>{
           {"Name.count", "Name不是结构体"},
           {"MemValue.count", "MemValue不是结构体"},  // a record, but not behind a pointer
           {"Out.Inner.Count.x", "Out.Inner.Count不是结构体"},
           {"NoSuch.count", ""},  // names no field: skipped
           {"memInfo.count", ""},  // path segments are looked up exactly as written
           {"MemInfo.count", "cannot parse 'Count' as int: parsing \"x\": invalid syntax"},
       }) {
    Status s;
    // The value is no number, so the MemInfo case shows that the path was followed to the end: its
    // error comes from parsing. The skipped paths report nothing because they do not get that far.
    AnyMap m{{c.key, std::string("x")}};
    EXPECT_EQ(Map2Struct(m, s).Error(), c.wantError) << c.key;
  }
}

TEST(Map2StructTest, FieldsFilledBeforeAFailureStay) {
  Status s;
  AnyMap m{{"load", std::string("1.5")}, {"totalTask", std::string("bad")}};
  // The error does not undo what was already stored, so after a failure the record may be partly
  // filled.
  EXPECT_TRUE(Map2Struct(m, s));
  EXPECT_EQ(s.Load, 1.5);
}

TEST(Map2StructTest, Unaddressable) {
  AnyMap m{{"totalTask", std::string("1")}};
  Status* null = nullptr;
  const Status constStatus;
  // The map holds a valid entry, so the refusal is due to the destination alone, as with Copy but
  // with a slightly different text.
  EXPECT_EQ(Map2Struct(m, Status{}).Error(), "to value is unaddressable");
  EXPECT_EQ(Map2Struct(m, null).Error(), "to value is unaddressable");
  EXPECT_EQ(Map2Struct(m, constStatus).Error(), "to value is unaddressable");
}

TEST(Case2CamelTest, Table) {
  struct Case {
    std::string in, want;
  };
  // Underscores are removed and the first letter of each part is raised; other letters stay as
  // they are, so USER_NAME becomes USERNAME and not UserName. Empty parts vanish: a__b gives AB
  // and _x gives X.
  for (const Case& c : std::vector<Case>{
           {"user_name", "UserName"},
           {"USER_NAME", "USERNAME"},
           {"cpu_us", "CpuUs"},
           {"already", "Already"},
           {"a__b", "AB"},
           {"_x", "X"},
           {"mixedCase_word", "MixedCaseWord"},
       }) {
    EXPECT_EQ(Case2Camel(c.in), c.want) << c.in;
  }
}
