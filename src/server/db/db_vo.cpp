#include "server/db/db_vo.hpp"

#include <boost/json.hpp>

#include "base/model/result.hpp"

namespace server::devops::apis::vo {

boost::json::array SqlRowObjects(const infrastructure::db::SqlRows& rows) {
  boost::json::array res;
  res.reserve(rows.rows.size());
  const std::size_t n = rows.colNames.size();
  for (const auto& row : rows.rows) {
    boost::json::object o;
    o.reserve(n);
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

std::string SqlResultText(const infrastructure::db::SqlRows& rows) {
  using base::model::AppendJsonString;
  const std::size_t n = rows.colNames.size();
  // Each name once, where it first appears, with the value of its last column.
  std::vector<std::size_t> keys;
  std::vector<std::size_t> source;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    bool seen = false;
    for (std::size_t k = 0; k < keys.size(); ++k)
      if (rows.colNames[keys[k]] == rows.colNames[i]) {
        source[k] = i;
        seen = true;
        break;
      }
    if (!seen) {
      keys.push_back(i);
      source.push_back(i);
    }
  }
  std::string out = "{\"colNames\":[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    AppendJsonString(out, rows.colNames[i]);
  }
  out += "],\"res\":[";
  bool firstRow = true;
  for (const auto& row : rows.rows) {
    out += firstRow ? "{" : ",{";
    firstRow = false;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (k) out += ',';
      AppendJsonString(out, rows.colNames[keys[k]]);
      out += ':';
      AppendJsonString(out, row[source[k]]);
    }
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace server::devops::apis::vo
