#pragma once
// The one conversion of handler values to JSON used by the request context: records under their
// JSON keys (model::ToJson), texts of any spelling as JSON strings.
#include <string_view>
#include <type_traits>

#include <boost/json/value.hpp>

#include "base/model/describe.hpp"

namespace base::ctx {

template <class T>
boost::json::value ToJsonValue(const T& v) {
  if constexpr (std::is_null_pointer_v<T>) {
    return nullptr;
  } else if constexpr (std::is_array_v<T> || std::is_same_v<std::decay_t<T>, char*>) {
    return boost::json::string(std::string_view(v));
  } else {
    return model::ToJson(v);
  }
}

}  // namespace base::ctx
