/*
 * Pins down how TemplateParse fills {{...}} actions in a text from a JSON object. The data comes
 * either through Json2Map or through Obj, and the choice matters because it affects how numbers
 * print. Bad actions are expected as TemplateError, checked by a piece of the message. The last
 * test passes a callback that writes each field itself in place of the default value text.
 */
#include "base/utils/template.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/utils/json_map.hpp"

using namespace base::utils;
namespace json = boost::json;

namespace {
// Returned by value, since the parsed json::value is a temporary that is gone when the statement
// ends. Text that is not valid JSON makes parse throw.
json::object Obj(std::string_view text) { return json::parse(text).as_object(); }
}  // namespace

TEST(TemplateParseTest, ScriptParameters) {
  EXPECT_EQ(TemplateParse("echo {{.port}}", *Json2Map(R"({"port":8080})")), "echo 8080");
  EXPECT_EQ(TemplateParse("echo {{.port}}", json::object{}), "echo <no value>");
}

TEST(TemplateParseTest, PrintsValues) {
  // The result is dereferenced unchecked, so this literal has to stay a valid JSON object. Keys of
  // "obj" are out of order on purpose, to show that maps print sorted.
  const auto data = *Json2Map(R"({"i":8080,"half":0.5,"mega":1000000,"tiny":0.00001,"big":123456,
    "neg":-2.5,"t":true,"f":false,"s":"<a & 'b'>","nul":null,
    "arr":[1,"x",[2]],"obj":{"b":2,"a":"x","c":null},"名":"值"})");
  struct Case {
    std::string tmpl, want;
  };
  // Null has two forms: <no value> as the result of an action, <nil> inside a printed map. A path
  // through a missing key also gives <no value>, not an error. Large numbers switch to exponent
  // form, so 1000000 gives 1e+06 while 123456 stays whole.
  for (const Case& c : std::vector<Case>{
           {"{{.i}}", "8080"},
           {"{{.half}}", "0.5"},
           {"{{.mega}}", "1e+06"},
           {"{{.tiny}}", "1e-05"},
           {"{{.big}}", "123456"},
           {"{{.neg}}", "-2.5"},
           {"{{.t}} {{.f}}", "true false"},
           {"{{.s}}", "<a & 'b'>"},  // no escaping
           {"{{.nul}}", "<no value>"},
           {"{{.arr}}", "[1 x [2]]"},
           {"{{.obj}}", "map[a:x b:2 c:<nil>]"},
           {"{{.obj.a}}", "x"},
           {"{{.obj.zz}}", "<no value>"},
           {"{{.missing.deeper}}", "<no value>"},
           {"{{ .i }}", "8080"},
           {"{{.名}}", "值"},
           {"a {{- .i -}} b", "a8080b"},
           {"x{{/* note */}}y", "xy"},
           {"{{.i}}{{.i}}", "80808080"},
           {"no actions } here }}", "no actions } here }}"},
           {"", ""},
       }) {
    EXPECT_EQ(TemplateParse(c.tmpl, data), c.want) << c.tmpl;
  }
  // Integers given directly (not through Json2Map) print as integers.
  EXPECT_EQ(TemplateParse("{{.n}}", Obj(R"({"n":12345678})")), "12345678");
}

TEST(TemplateParseTest, FailuresArePlainErrorsWithATemplateMessage) {
  struct Case {
    std::string tmpl, wantPart;
  };
  // The number after "tmpl:" is the line of the action: one newline before {{.a gives 2. The last
  // case parses well and fails only on the data, because s holds a string and has no field x.
  for (const Case& c : std::vector<Case>{
           {"echo {{.port", "template: tmpl:1: unclosed action"},
           {"line1\n{{.a", "template: tmpl:2: unclosed action"},
           {"{{}}", "missing value for command"},
           {"{{if .a}}x{{end}}", "unsupported action \"if .a\""},
           {"{{port}}", "unsupported action \"port\""},
           {"{{.a b}}", "unsupported action \".a b\""},
           {"{{.a-b}}", "unsupported action \".a-b\""},
           {"{{..}}", "bad field"},
           {"{{/* open", "unclosed comment"},
           {"{{.s.x}}", "can't evaluate field x in type string"},
       }) {
    try {
      TemplateParse(c.tmpl, Obj(R"({"a":1,"s":"t"})"));
      // Reached only when nothing was thrown; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "no error for " << c.tmpl;
    } catch (const TemplateError& e) {
      EXPECT_NE(std::string(e.what()).find(c.wantPart), std::string::npos) << c.tmpl << ": " << e.what();
    }
  }
}

TEST(TemplateParseTest, ParseErrorsComeBeforeAnyOutput) {
  // A bad action late in the text fails the whole call, even though earlier actions were fine.
  EXPECT_THROW(TemplateParse("{{.a}} {{bad}}", Obj(R"({"a":1})")), TemplateError);
}

TEST(TemplateParseTest, AWriterGetsEachFieldWithTheOutputSoFar) {
  const auto data = Obj(R"({"a":"x","n":{"m":2},"nul":null})");
  std::vector<std::string> seen;
  const std::string out = TemplateParse("1 {{.a}} 2 {{.n.m}} {{.nul}} {{.gone.deeper}} {{.}}", data,
                                        [&](const TemplateField& f, std::string& text) {
                                          // A null f.value means the path was not found, while a
                                          // key holding JSON null still has a value. That is why
                                          // gone.deeper logs (none) and nul logs <no value>.
                                          seen.push_back(std::string(f.name) + "=" +
                                                         (f.value ? TemplateValueText(*f.value) : "(none)") + " after [" +
                                                         text + "]");
                                          // Appended after the log entry, so each entry shows the
                                          // text as it stood before its own field.
                                          text += "<" + std::string(f.name) + ">";
                                        });
  EXPECT_EQ(out, "1 <a> 2 <n.m> <nul> <gone.deeper> <>");
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "a=x after [1 ]",
                      "n.m=2 after [1 <a> 2 ]",
                      "nul=<no value> after [1 <a> 2 <n.m> ]",
                      "gone.deeper=(none) after [1 <a> 2 <n.m> <nul> ]",
                      "=map[a:x n:map[m:2] nul:<nil>] after [1 <a> 2 <n.m> <nul> <gone.deeper> ]",
                  }));
  // The whole text parses first: a bad action late in it calls the writer for nothing.
  int calls = 0;
  EXPECT_THROW(TemplateParse("{{.a}} {{bad}}", data, [&](const TemplateField&, std::string&) { ++calls; }),
               TemplateError);
  EXPECT_EQ(calls, 0);
}
