/*
 * Checks, without a server, how IsReadOnlyStatement sorts SQL text into reads and writes, by
 * running one table of statements and expected answers through it.
 */
#include <gtest/gtest.h>

#include "base/mysql/pool.hpp"

using base::mysql::IsReadOnlyStatement;

TEST(Statement, OnlyPlainReadsCountAsReads) {
  struct Case {
    const char* sql;
    bool read;
  } cases[] = {
      {"SELECT 1", true},
      {"  \n\tselect * from t", true},
      {"/* note */ SELECT 1", true},
      {"-- note\nSELECT 1", true},
      {"# note\nshow tables", true},
      {"(SELECT 1) UNION (SELECT 2)", true},
      {"SHOW CREATE TABLE t", true},
      {"DESCRIBE t", true},
      {"desc t", true},
      {"EXPLAIN SELECT * FROM t", true},
      {"EXPLAIN UPDATE t SET a = 1", true},  // explaining runs nothing
      {"SELECT 'INSERT INTO x' AS `into`", true},  // words inside quotes are text
      {"SELECT a FROM t FOR UPDATE", true},
      {"INSERT INTO t VALUES (1)", false},
      {"UPDATE t SET a = 1", false},
      {"DELETE FROM t", false},
      {"REPLACE INTO t VALUES (1)", false},
      {"CALL proc()", false},
      {"SET @a = 1", false},
      {"WITH x AS (SELECT 1) SELECT * FROM x", false},  // not told apart: taken as a write
      {"SELECT a INTO @v FROM t", false},
      {"SELECT a FROM t INTO OUTFILE '/tmp/x'", false},
      {"SELECT NEXTVAL(s)", false},
      {"SELECT NEXT VALUE FOR s", false},
      {"SELECT GET_LOCK('l', 1)", false},
      {"ANALYZE SELECT 1", false},
      {"EXPLAIN ANALYZE SELECT 1", false},
      {"/*! INSERT INTO t VALUES (1) */", false},
      {"SELECT 1 /*!50000 INTO @v */", false},
      {"/*M!100000 DELETE FROM t */ SELECT 1", false},
      {"--x\nSELECT 1", false},  // "--" without a blank is no comment
      {"", false},
      {"   ", false},
      {"/* only a comment */", false},
      {"(SHOW TABLES)", false},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed SQL tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(IsReadOnlyStatement(c.sql), c.read) << c.sql;
}
