#pragma once
// The envelope of every API answer: {"code":…,"msg":…,"data":…}, members in that order.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/biz/biz_error.hpp"

namespace base::model {

struct Result {
  std::int16_t Code = 200;
  std::string Msg;
  boost::json::value Data;  // null on every error

  bool IsSuccess() const { return Code == 200; }
  // The envelope as a JSON object (code, msg, data).
  boost::json::value ToJsonValue() const;
  // The envelope as JSON text. Cannot fail on any value (see AppendJsonText).
  std::string ToJson() const;
};

Result Success(boost::json::value data);
Result Error(const biz::BizError& e);
Result ServerError();

// JSON text of a value as the console writes it everywhere (answers, operation log): numbers in
// their shortest form without an exponent where one is not needed (1.5, 100, 1e+21), strings as
// UTF-8 with invalid bytes replaced by U+FFFD, so a browser can always parse the answer.
std::string JsonText(const boost::json::value& v);
void AppendJsonText(std::string& out, const boost::json::value& v);
// A string as AppendJsonText writes it (quoted, escaped, invalid UTF-8 replaced).
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace base::model
