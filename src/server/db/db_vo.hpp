#pragma once
// Answer shapes of the managed database routes.
#include <boost/json/value.hpp>

#include "server/db/db.hpp"
#include "server/db/db_instance.hpp"

namespace server::devops::apis::vo {

// One row of the database list: no password, no network.
using SelectDataDbVO = domain::entity::DbListRow;

// {"colNames": [...], "res": [{name: value, ...}, ...]}; of two columns with the same name a row
// keeps the later value, while colNames lists the name twice.
boost::json::value SqlResult(const infrastructure::db::SqlRows& rows);
// The same as JSON text, written without the tree (a result of many rows is the editor's answer).
std::string SqlResultText(const infrastructure::db::SqlRows& rows);
// The rows alone, as objects keyed by column name.
boost::json::array SqlRowObjects(const infrastructure::db::SqlRows& rows);

}  // namespace server::devops::apis::vo
