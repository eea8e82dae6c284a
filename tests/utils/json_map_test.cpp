/*
 * Checks that Json2Map gives a map only when the whole text is one JSON object, and that the
 * numbers in it come back as doubles at the top level and inside arrays and nested objects.
 */
#include "base/utils/json_map.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

using base::utils::Json2Map;

TEST(Json2MapTest, NothingForEmptyInvalidAndNonObjects) {
  for (std::string_view text : {"", "[1,2]", "null", "12", "\"s\"", "{", "{\"a\":1} trailing", "not json"}) {
    EXPECT_FALSE(Json2Map(text).has_value()) << text;
  }
}

TEST(Json2MapTest, ObjectWithEveryNumberAsDouble) {
  // The value of "big" is 2^64-1, too large for a signed 64-bit integer, so it shows that unsigned
  // numbers are converted as well.
  auto m = Json2Map(R"({"port":8080,"neg":-1,"big":18446744073709551615,"f":0.5,"s":"x","b":true,"n":null,
                       "arr":[1,{"x":2}],"obj":{"y":3}})");
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->at("port").is_double());
  EXPECT_EQ(m->at("port").get_double(), 8080.0);
  EXPECT_EQ(m->at("neg").get_double(), -1.0);
  EXPECT_TRUE(m->at("big").is_double());
  EXPECT_TRUE(m->at("arr").as_array()[0].is_double());
  EXPECT_TRUE(m->at("arr").as_array()[1].as_object().at("x").is_double());
  EXPECT_TRUE(m->at("obj").as_object().at("y").is_double());
  EXPECT_EQ(m->at("s").as_string(), "x");
  EXPECT_TRUE(m->at("b").as_bool());
  EXPECT_TRUE(m->at("n").is_null());
  EXPECT_TRUE(Json2Map("{}")->empty());
}
