#pragma once
// JSON text of script parameters to a map.
#include <boost/json/object.hpp>
#include <optional>
#include <string_view>

namespace base::utils {

// The JSON object in `text`, every number as a double (nested ones too). Nothing for an empty
// text, for a text that is not valid JSON, and for JSON that is not an object. Never throws.
std::optional<boost::json::object> Json2Map(std::string_view text);

}  // namespace base::utils
