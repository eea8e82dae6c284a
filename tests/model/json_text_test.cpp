/*
 * Compares the exact text JsonText writes for strings and integers with literal expected bytes,
 * without parsing it back, so a change in quoting, escaping or number format makes a test fail.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <boost/json.hpp>

#include "base/model/result.hpp"

using base::model::JsonText;

namespace {
std::string Str(std::string s) { return JsonText(boost::json::value(std::move(s))); }
}  // namespace

// Plain stretches are copied whole: escapes at their edges and between them must still land in
// the right places.
TEST(JsonText, EscapesAtTheEdgesOfPlainStretches) {
  struct Case {
    // A std::string and not a C string, because one case has a NUL at index 3 and all six bytes
    // must be compared.
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain text, no escapes at all", R"("plain text, no escapes at all")"},
      {"\"start", R"("\"start")"},
      {"end\\", R"("end\\")"},
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
      {"\x1f\x7f~", "\"\\u001f\x7f~\""},
      {"x\xe4\xb8\xad" "y", "\"x\xe4\xb8\xad" "y\""},
      {std::string("nul\0in", 6), R"("nul\u0000in")"},
      {"bad\xc3(tail", "\"bad\xEF\xBF\xBD(tail\""},
      {std::string(300, 'a') + "\t" + std::string(300, 'b'), "\"" + std::string(300, 'a') + "\\t" + std::string(300, 'b') + "\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.out) << c.in;
}

TEST(JsonText, IntegersAtTheirLimits) {
  boost::json::object o;
  o["min"] = std::numeric_limits<std::int64_t>::min();
  o["max"] = std::numeric_limits<std::int64_t>::max();
  o["zero"] = 0;
  // This is above the int64 maximum, so it must stay unsigned up to the output: read as signed,
  // the same bits would print as -1.
  o["umax"] = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(JsonText(o), R"({"min":-9223372036854775808,"max":9223372036854775807,"zero":0,"umax":18446744073709551615})");
}
