#include "server/db/sql_answer.hpp"

#include <boost/json.hpp>

#include "base/model/result.hpp"

namespace server::db {

namespace {
constexpr std::string_view kAffectedRows = "影响条数";
}  // namespace

boost::json::array SqlRowObjects(const SqlRows& rows) {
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

boost::json::value SqlResult(const SqlRows& rows) {
  boost::json::array names;
  names.reserve(rows.colNames.size());
  for (const auto& n : rows.colNames) names.emplace_back(n);
  boost::json::object out;
  out["colNames"] = std::move(names);
  out["res"] = SqlRowObjects(rows);
  return out;
}

std::string SqlResultText(const SqlRows& rows) {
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

boost::json::value AffectedRowsResult(std::uint64_t affected) {
  boost::json::object row;
  row[kAffectedRows] = std::to_string(affected);
  return boost::json::object{{"colNames", boost::json::array{kAffectedRows}}, {"res", boost::json::array{std::move(row)}}};
}

boost::json::object TableHintsObject(const TableHints& hints) {
  boost::json::object out;
  out.reserve(hints.size());
  for (const auto& [table, columns] : hints) {
    boost::json::array list;
    list.reserve(columns.size());
    for (const auto& hint : columns) list.emplace_back(hint);
    out.emplace(table, std::move(list));
  }
  return out;
}

}  // namespace server::db
