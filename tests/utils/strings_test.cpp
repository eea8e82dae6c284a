/*
 * Pins down the text helpers where bytes and characters differ. Lengths and positions count UTF-8
 * characters, and a byte that belongs to no valid sequence counts as one character.
 * ReverStrTemplate does the reverse of filling in a template: it reads field values out of a
 * finished text and stores them in an AnyMap as std::string. ValidUtf8 and EscapeNonAscii are
 * covered at the end.
 */
#include "base/utils/strings.hpp"

#include <gtest/gtest.h>

using namespace base::utils;

TEST(StringsTest, StrLenCountsCharactersAndInvalidBytes) {
  EXPECT_EQ(StrLen("中文ab"), 4);
  EXPECT_EQ(StrLen(""), 0);
  EXPECT_EQ(StrLen("😀"), 1);
  // The literal is split because a hex escape takes every hex digit that follows, and "\xffb"
  // would be read as one escape.
  EXPECT_EQ(StrLen("a\xff" "b"), 3);        // a stray byte is one character
  EXPECT_EQ(StrLen("\xe4\xb8"), 2);         // a cut sequence: each byte counts
  EXPECT_EQ(StrLen("\xc0\xaf"), 2);         // overlong form
  EXPECT_EQ(StrLen("\xed\xa0\x80"), 3);     // surrogate
}

TEST(StringsTest, StrTrimRemovesSpacesOnly) {
  EXPECT_EQ(StrTrim("\tab  "), "\tab");
  // The trailing newline is not a space, so trimming stops there and the blank before it stays.
  EXPECT_EQ(StrTrim("  a b \n"), "a b \n");
  EXPECT_EQ(StrTrim("   "), "");
  EXPECT_EQ(StrTrim(""), "");
}

TEST(StringsTest, SubString) {
  struct Case {
    std::string text;
    int begin, end;
    std::string want;
  };
  // Both bounds are clamped to the text first: -3 becomes 0 and 99 becomes 3 for "abc". With 5 and
  // 99 both end up at 3, which gives an empty result and no error.
  for (const Case& c : std::vector<Case>{
           {"abcdef", -3, 2, "ab"},
           {"abc", 1, 99, "bc"},
           {"abc", 5, 99, ""},
           {"中文ab", 1, 3, "文a"},
           {"a\xff" "b", 0, 3, "a\xef\xbf\xbd" "b"},  // invalid byte comes back as U+FFFD
       }) {
    EXPECT_EQ(SubString(c.text, c.begin, c.end), c.want) << c.text << " " << c.begin << ":" << c.end;
  }
  EXPECT_THROW(SubString("abc", 2, 1), std::out_of_range);
  EXPECT_THROW(SubString("abc", 0, -1), std::out_of_range);
  EXPECT_THROW(SubString("abc", 9, 1), std::out_of_range);  // begin clamps to 3, end stays 1
}

TEST(StringsTest, UnicodeIndex) {
  // The two leading characters take six bytes, yet the answer is 2, so it can be used with
  // SubString but not as a byte offset.
  EXPECT_EQ(UnicodeIndex("中文ab", "a"), 2);
  EXPECT_EQ(UnicodeIndex("中文ab", "文"), 1);
  EXPECT_EQ(UnicodeIndex("中文ab", "x"), -1);
  EXPECT_EQ(UnicodeIndex("abc", ""), 0);
  EXPECT_EQ(UnicodeIndex("\xff" "a", "a"), 1);
}

TEST(StringsTest, ReverStrTemplateExamples) {
  struct Case {
    std::string tmpl, text;
    std::map<std::string, std::string> want;
  };
  // A field ends at the first match of the literal after it, and a last field with no literal
  // behind it takes the rest. So "{a}-{b}" on "x-y-z" gives a = "x" and b = "y-z". Blanks around a
  // value are trimmed, as " 1 " shows.
  for (const Case& c : std::vector<Case>{
           {"a={x}, b={y}", "a= 1 , b=2", {{"x", "1"}, {"y", "2"}}},
           {"{a}-{b}", "x-y-z", {{"a", "x"}, {"b", "y-z"}}},
           {"name:{n} age:{a}", "name:Tom age:7", {{"n", "Tom"}, {"a", "7"}}},
           // the literal before a field is skipped by length, not compared
           {"k={v};", "X=5;", {{"v", "5"}}},
           {"名字:{n},", "姓名:张三,", {{"n", "张三"}}},
           // a name seen twice keeps the last value
           {"{a},{a}", "1,2", {{"a", "2"}}},
       }) {
    AnyMap m;
    ReverStrTemplate(c.tmpl, c.text, m);
    // std::any has no equality, so the values are copied into a string map for the comparison. The
    // cast throws if a value is held as anything but std::string.
    std::map<std::string, std::string> got;
    for (const auto& [k, v] : m) got[k] = std::any_cast<std::string>(v);
    EXPECT_EQ(got, c.want) << c.tmpl << " on " << c.text;
  }
}

TEST(StringsTest, ReverStrTemplateStatusLine) {
  const std::string tmpl = "cpuRate:{cpuRate}%,memRate:{memRate}%,sysLoad:{sysLoad}\n";
  AnyMap m;
  ReverStrTemplate(tmpl, "cpuRate:12.5%,memRate:40.25%,sysLoad:0.75\n", m);
  EXPECT_EQ(std::any_cast<std::string>(m.at("cpuRate")), "12.5");
  EXPECT_EQ(std::any_cast<std::string>(m.at("memRate")), "40.25");
  EXPECT_EQ(std::any_cast<std::string>(m.at("sysLoad")), "0.75");

  AnyMap partial;
  // The text lacks the newline that ends the template, so the end of sysLoad is never found. The
  // two earlier fields were stored before the throw, so callers can't take the map as untouched
  // after a failure.
  EXPECT_THROW(ReverStrTemplate(tmpl, "cpuRate:12.5%,memRate:40.25%,sysLoad:0.75", partial), std::out_of_range);
  EXPECT_EQ(partial.size(), 2u) << "fields found before the failure stay";
  EXPECT_EQ(std::any_cast<std::string>(partial.at("memRate")), "40.25");
}

TEST(StringsTest, ReverStrTemplateWithoutFieldFails) {
  AnyMap m;
  // The text equals the template here, but a template without any field is still an error.
  EXPECT_THROW(ReverStrTemplate("no fields", "no fields", m), std::out_of_range);
  EXPECT_TRUE(m.empty());
}

TEST(StringsTest, ValidUtf8IsStrict) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"中文 é 😀", true},
      {"\xc0\xae", false},           // overlong '.'
      {"\xe0\x80\xaf", false},       // overlong '/'
      {"\xf0\x80\x80\xaf", false},   // overlong '/'
      {"\xed\xa0\x80", false},       // surrogate
      {"\xf4\x90\x80\x80", false},   // past U+10FFFF
      {"\xf4\x8f\xbf\xbf", true},    // U+10FFFF
      {"\xe4\xb8", false},           // cut short
      {"\x80", false},                // lone continuation
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::utils::ValidUtf8(c.text), c.valid) << c.text;
  // Both the invalid byte and the control character become a percent sign with two upper-case hex
  // digits, while plain letters pass through.
  EXPECT_EQ(base::utils::EscapeNonAscii("a\xff\x01" "b"), "a%FF%01b");
}
