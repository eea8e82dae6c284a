/*
 * Classifies a parsed JSON value by its kind; the header's BlankValue delegates here for JSON
 * values.
 */
#include "base/utils/is_blank.hpp"

namespace base::utils {

bool IsBlank(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return true;
    case boost::json::kind::bool_: return !v.get_bool();
    case boost::json::kind::int64: return v.get_int64() == 0;
    case boost::json::kind::uint64: return v.get_uint64() == 0;
    case boost::json::kind::double_: return v.get_double() == 0;
    case boost::json::kind::string: return v.get_string().empty();
    // BlankValue passes no asMember flag, so empty ones stay non-blank inside records too.
    case boost::json::kind::array:
    case boost::json::kind::object: return false;
  }
  return false;
}

}  // namespace base::utils
