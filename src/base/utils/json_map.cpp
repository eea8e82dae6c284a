/*
 * Parses text through the error_code overload, then rewrites integers in place so that callers
 * meet a single number kind.
 */
#include "base/utils/json_map.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace base::utils {

namespace {

// Recurses through arrays and objects; integers beyond 2^53 may lose their low digits as doubles.
void NumbersToDouble(boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64: v = static_cast<double>(v.get_int64()); break;
    case boost::json::kind::uint64: v = static_cast<double>(v.get_uint64()); break;
    case boost::json::kind::array:
      for (auto& e : v.get_array()) NumbersToDouble(e);
      break;
    case boost::json::kind::object:
      for (auto& e : v.get_object()) NumbersToDouble(e.value());
      break;
    default: break;
  }
}

}  // namespace

std::optional<boost::json::object> Json2Map(std::string_view text) {
  if (text.empty()) return std::nullopt;
  boost::json::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  NumbersToDouble(v);
  // The move avoids copying the whole object out of the local value.
  return std::move(v.get_object());
}

}  // namespace base::utils
