// The texts the Redis feature parses and writes: INFO's sections, the key-information script's
// reply, JSON values as the text a string write stores, and JSON Schema checks.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "server/redis/redis_service.hpp"
#include "server/redis/redis_instance.hpp"
#include "server/redis/valid_json.hpp"

namespace {

using server::redis::ParseInfo;
using server::redis::ParseKeyInfos;
using server::redis::StoredText;
using server::redis::ValidJsonString;

// The cases compare serialized text rather than values, so the order of sections and fields counts
// as well: a Boost.JSON object serializes its members in insertion order.
std::string Json(const boost::json::value& v) { return boost::json::serialize(v); }

TEST(ParseInfo, SectionsAndTheirFields) {
  struct Case {
    const char* name;
    std::string info;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"two sections", "# Server\r\nredis_version:7.0.15\r\ntcp_port:6379\r\n\r\n# Clients\r\nconnected_clients:3\r\n",
       R"({"Server":{"redis_version":"7.0.15","tcp_port":"6379"},"Clients":{"connected_clients":"3"}})"},
      {"a value with a second colon is left out, the section goes on",
       "# Server\r\nexecutable:/usr/bin/redis\r\nconfig_file:C:\\redis.conf\r\nprocess_id:12\r\n",
       R"({"Server":{"executable":"/usr/bin/redis","process_id":"12"}})"},
      {"a header right after the last field opens its section", "# A\r\nx:1\r\n# B\r\ny:2",
       R"({"A":{"x":"1"},"B":{"y":"2"}})"},
      {"a later equal field overwrites", "# A\r\nx:1\r\nx:2\r\n", R"({"A":{"x":"2"}})"},
      {"a section seen twice keeps its last fields", "# A\r\nx:1\r\n\r\n# A\r\ny:2\r\n", R"({"A":{"y":"2"}})"},
      {"lines outside sections are ignored", "x:1\r\nnoise\r\n#   Spaced Name  \r\nk:v\r\n",
       R"({"Spaced Name":{"k":"v"}})"},
      {"a header with no fields", "# Empty\r\n\r\n# Other\r\na:b\r\n", R"({"Empty":{},"Other":{"a":"b"}})"},
      {"nothing", "", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Json(ParseInfo(c.info)), c.want) << c.name;
}

// The reply is split at "." into one entry per key and each entry at "," into time and type.
// Entries carry no key name, so their position alone ties them to the keys asked for: "-1,hash" is
// second and therefore describes "b".
TEST(ParseKeyInfos, EntriesBelongToKeysInOrderAndNegativeTimesKeepTheirBits) {
  auto infos = ParseKeyInfos({"a", "b", "c", "d"}, "100,string.-1,hash.-2,none.x,list");
  // The size is asserted, not merely expected, because the checks below index the vector and would
  // read past its end.
  ASSERT_EQ(infos.size(), 4u);
  EXPECT_EQ(infos[0].Key, "a");
  EXPECT_EQ(infos[0].Ttl, 100u);
  EXPECT_EQ(infos[0].Type, "string");
  // Redis answers -1 for a key without expiry and -2 for a missing key. In an unsigned 64-bit
  // field -1 becomes 2^64 - 1 = 18446744073709551615 and -2 becomes one less, so the two stay
  // distinct.
  EXPECT_EQ(infos[1].Ttl, 18446744073709551615u);
  EXPECT_EQ(infos[1].Type, "hash");
  EXPECT_EQ(infos[2].Ttl, 18446744073709551614u);
  EXPECT_EQ(infos[2].Type, "none");
  EXPECT_EQ(infos[3].Ttl, 0u) << "a time to live that is no number gives 0";
  EXPECT_EQ(infos[3].Type, "list");

  // A reply that answers fewer keys than asked leaves the rest empty rather than failing.
  auto short_ = ParseKeyInfos({"a", "b"}, "5,set");
  // The result has an entry for each key asked, not for each entry in the reply, so callers can
  // pair both lists by index.
  ASSERT_EQ(short_.size(), 2u);
  EXPECT_EQ(short_[1].Key, "b");
  EXPECT_EQ(short_[1].Ttl, 0u);
  EXPECT_EQ(short_[1].Type, "");
}

TEST(StoredText, ScalarsBecomeTheirTextAndContainersHaveNone) {
  struct Case {
    const char* json;
    std::optional<std::string> text;
  };
  // Numbers must come out in plain decimal: 1e21 is written as a 1 with 21 zeros, and 1e-7 as
  // 0.0000001. 18446744073709551615 is the largest unsigned 64-bit value and would lose digits if
  // it passed through a double.
  const std::vector<Case> cases = {
      {R"("abc")", "abc"},   {"-3", "-3"},   {"18446744073709551615", "18446744073709551615"},
      {"1e21", "1000000000000000000000"},   {"1e-7", "0.0000001"},   {"true", "1"},
      {"false", "0"},        {"null", ""},   {R"({"a":1})", std::nullopt},
      {"[1]", std::nullopt},
  };
  // The optionals are compared whole, so null, which has an empty text, stays distinct from a
  // container, which has none.
  for (const auto& c : cases) EXPECT_EQ(StoredText(boost::json::parse(c.json)), c.text) << c.json;
}

// The result is inverted from what a "valid" function suggests: nullopt means the document passed,
// and a string holds the reasons it did not.
TEST(ValidJsonString, TheSampleProductSchema) {
  const auto schema = server::redis::kSampleProductSchema;
  EXPECT_EQ(ValidJsonString(schema, R"({"id":1,"name":"pen","price":0.5})"), std::nullopt);

  auto zero = ValidJsonString(schema, R"({"id":1,"name":"pen","price":0})");
  // A test that dereferences an empty optional is undefined, so the assertion has to end the test
  // first.
  ASSERT_TRUE(zero);
  EXPECT_NE(zero->find("price"), std::string::npos) << *zero;

  auto noName = ValidJsonString(schema, R"({"id":1,"price":2})");
  ASSERT_TRUE(noName);
  EXPECT_NE(noName->find("name"), std::string::npos) << *noName;

  // Several violations come as one text, joined by "|".
  auto many = ValidJsonString(schema, R"({"id":"x","name":3,"price":-1})");
  ASSERT_TRUE(many);
  EXPECT_NE(many->find('|'), std::string::npos) << *many;
  for (const char* field : {"id", "name", "price"}) EXPECT_NE(many->find(field), std::string::npos) << *many;

  // The top level is checked too: an array is refused even though it has no fields that could
  // break a rule.
  EXPECT_TRUE(ValidJsonString(schema, "[1,2]"));
  EXPECT_TRUE(ValidJsonString(schema, R"({"id":1.5,"name":"pen","price":1})")) << "id must be an integer";
}

// Three stages can fail before any real check: reading the document, reading the schema, and
// building a validator from it. Each has its own opening words. `rfind(prefix, 0) == 0` means
// "starts with", which leaves the detail after the prefix free to vary.
TEST(ValidJsonString, TextsThatCannotBeCheckedSayWhy) {
  auto notJson = ValidJsonString(R"({"type":"object"})", "{not json");
  ASSERT_TRUE(notJson);
  EXPECT_EQ(notJson->rfind("the document is no JSON", 0), 0u) << *notJson;

  auto badSchema = ValidJsonString("{", "{}");
  ASSERT_TRUE(badSchema);
  EXPECT_EQ(badSchema->rfind("the schema is no JSON", 0), 0u) << *badSchema;

  // This schema is well-formed JSON, but `minimum` holds a string where JSON Schema demands a
  // number, so it fails only when the validator is built.
  auto unusable = ValidJsonString(R"({"type":"object","properties":{"a":{"minimum":"zero"}}})", "{}");
  ASSERT_TRUE(unusable);
  EXPECT_EQ(unusable->rfind("the schema is unusable", 0), 0u) << *unusable;
}

}  // namespace
