// Which texts a reader (db:sql:read without db:sql:write) may send to the database: the first
// keyword decides, read past comments, and words that write outside a read-only transaction's
// reach count only where the server reads code, not inside literals, quoted names or comments.
#include <gtest/gtest.h>

#include <string>

#include "server/db/read_sql.hpp"

namespace {

using server::db::IsReadSql;

TEST(ReadSql, TheFirstKeywordAndWhatFollowsDecide) {
  struct Case {
    std::string sql;
    bool read;
  } cases[] = {
      {"SELECT 1", true},
      {"select * from t", true},
      {"SeLeCt 1", true},
      {"SHOW TABLES", true},
      {"show create table t", true},
      {"DESC t", true},
      {"DESCRIBE t", true},
      {"EXPLAIN SELECT 1", true},
      {"explain format=json select 1", true},
      {"WITH x AS (SELECT 1) SELECT * FROM x", true},
      {"(SELECT 1) UNION (SELECT 2)", true},
      {"  \n\t SELECT 1", true},
      {"-- a note\nSELECT 1", true},
      {"# a note\nSELECT 1", true},
      {"/* a note */ SELECT 1", true},
      {"/*+ hint */SELECT 1", true},
      {"SELECT 1;", true},
      {"SELECT 1 ;  \n", true},
      {"SELECT 'INTO OUTFILE' AS s", true},
      {"SELECT \"LOAD DATA\" AS s", true},
      {"SELECT `into`, `load_file` FROM t", true},
      {"SELECT 1 -- INTO @v", true},
      {"SELECT 1 /* INTO OUTFILE '/tmp/x' */", true},
      {"SELECT 'it''s', 'a\\'b' FROM t", true},
      {"SELECT intoxicated, loader FROM t", true},
      // Not a read keyword first.
      {"", false},
      {"   ", false},
      {"-- only a note", false},
      {"INSERT INTO t VALUES (1)", false},
      {"UPDATE t SET a = 1", false},
      {"DELETE FROM t", false},
      {"REPLACE INTO t VALUES (1)", false},
      {"CREATE TABLE t (a INT)", false},
      {"DROP TABLE t", false},
      {"TRUNCATE t", false},
      {"ALTER TABLE t ADD b INT", false},
      {"SET @a = 1", false},
      {"SET STATEMENT max_statement_time = 1 FOR SELECT 1", false},
      {"CALL p()", false},
      {"DO 1", false},
      {"USE other", false},
      {"BEGIN", false},
      {"HANDLER t OPEN", false},
      {"ANALYZE SELECT 1", false},
      {"LOCK TABLES t READ", false},
      {"SELECTX 1", false},
      {"SELECT1", false},
      {"DELETE/* SELECT */FROM t", false},
      {"'x' SELECT 1", false},
      {"`t` SELECT 1", false},
      {"@a SELECT 1", false},
      // Writes the read-only transaction does not stop.
      {"SELECT 1 INTO @v", false},
      {"SELECT 1 INTO OUTFILE '/tmp/x'", false},
      {"select 1 into dumpfile '/tmp/x'", false},
      {"SELECT a FROM t INTO @a", false},
      {"WITH x AS (SELECT 1) SELECT * FROM x INTO OUTFILE '/tmp/x'", false},
      {"SELECT LOAD_FILE('/etc/passwd')", false},
      {"SELECT load_file ('/etc/passwd')", false},
      {"LOAD DATA INFILE '/x' INTO TABLE t", false},
      {"LOAD XML INFILE '/x' INTO TABLE t", false},
      {"EXPLAIN INSERT INTO t VALUES (1)", false},
      // A second statement, or code in an executable comment.
      {"SELECT 1; DELETE FROM t", false},
      {"SELECT 1;DELETE FROM t", false},
      {"SELECT 1; SELECT 2", false},
      {"SELECT 1; 'x'", false},
      {"SELECT 1; -- trailing", false},
      {"SELECT 1 /*! INTO OUTFILE '/tmp/x' */", false},
      {"SELECT 1 /*!50000 , 2 */", false},
      {"SELECT 1 /*M!100000 , 2 */", false},
      {"/*!DELETE FROM t*/", false},
      // Literals end where the server ends them with backslash escapes on (the read-only path
      // clears NO_BACKSLASH_ESCAPES and ANSI_QUOTES first): this INTO is inside one.
      {"SELECT 'a\\' INTO @v -- '", true},
      {"SELECT \"a\" INTO @v", false},
      {"SELECT 'unterminated INTO", true},
      {"/* unterminated SELECT", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsReadSql(c.sql), c.read) << c.sql;
}

}  // namespace
