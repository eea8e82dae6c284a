#pragma once
// Answer shapes of the SQL editor routes: query results, metadata rows and completion hints.
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "server/db/db_instance.hpp"
#include "server/db/db_service.hpp"

namespace server::db {

// {"colNames": [...], "res": [{name: value, ...}, ...]}; of two columns with the same name a row
// keeps the later value, while colNames lists the name twice.
boost::json::value SqlResult(const SqlRows& rows);
// The same as JSON text, written without the tree (a result of many rows is the editor's answer).
std::string SqlResultText(const SqlRows& rows);
// The rows alone, as objects keyed by column name.
boost::json::array SqlRowObjects(const SqlRows& rows);
// {"影响条数": ...} as a result of one row: what a statement that is no query answers.
boost::json::value AffectedRowsResult(std::uint64_t affected);
// {table: [hint, ...], ...} in the order of the hints.
boost::json::object TableHintsObject(const TableHints& hints);

}  // namespace server::db
