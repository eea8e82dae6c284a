#pragma once
// Whether a text the SQL editor is asked to run only reads, for accounts that may read but not
// write (db:sql:read without db:sql:write). The answer decides what may be tried; the read-only
// transaction it then runs in (DbInstance::*ReadOnly) is what stops a write the text hides, such
// as a stored function with side effects.
#include <string_view>

namespace server::db {

// True when the text is one statement whose first keyword, after comments and white space, is
// SELECT, SHOW, DESCRIBE, DESC, EXPLAIN or WITH, and whose code (everything outside string
// literals, quoted names and comments) holds none of: INTO (SELECT ... INTO OUTFILE, DUMPFILE,
// @var or variables: not stopped by a read-only transaction), LOAD (LOAD DATA, LOAD XML) or
// LOAD_FILE (reads a file of the database host). An executable comment ("/*! ... */"), a
// literal or quoted name before the first keyword, or code after a ";" makes it no read.
bool IsReadSql(std::string_view sql);

}  // namespace server::db
