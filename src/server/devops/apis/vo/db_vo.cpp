#include "server/devops/apis/vo/db_vo.hpp"

#include <boost/json.hpp>

namespace server::devops::apis::vo {

boost::json::array SqlRowObjects(const infrastructure::db::SqlRows& rows) {
  boost::json::array res;
  res.reserve(rows.rows.size());
  const std::size_t n = rows.colNames.size();
  for (const auto& row : rows.rows) {
    boost::json::object o;
    o.reserve(n);
    // Needs at least n values in each row, as does the text form; neither checks the row's length.
    for (std::size_t i = 0; i < n; ++i) o.insert_or_assign(rows.colNames[i], row[i]);  // the later name wins
    res.emplace_back(std::move(o));
  }
  return res;
}

boost::json::value SqlResult(const infrastructure::db::SqlRows& rows) {
  boost::json::array names;
  names.reserve(rows.colNames.size());
  for (const auto& n : rows.colNames) names.emplace_back(n);
  boost::json::object out;
  out["colNames"] = std::move(names);
  out["res"] = SqlRowObjects(rows);
  return out;
}

}  // namespace server::devops::apis::vo
