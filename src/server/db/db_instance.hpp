#pragma once
// One open connection pool to a managed database, and what the SQL editor runs on it: user SQL
// (as a query or as a statement) and the schema metadata read from information_schema.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mysql/pool.hpp"

namespace server::db {

// A query's answer as the editor shows it: every value as text (NULL as ""), a column named
// exactly "password" as "******". The names are taken while reading the first row, so a result
// without rows has none.
struct SqlRows {
  std::vector<std::string> colNames;
  std::vector<std::vector<std::string>> rows;  // values in the order of colNames

  // Index of the first column with exactly this name, or -1.
  [[nodiscard]] int ColumnIndex(std::string_view name) const;
  // The value of the last column with this name (a row keyed by name keeps the later of two
  // equal names); "" when there is no such column.
  [[nodiscard]] const std::string& Value(std::size_t row, std::string_view name) const;
};

// The text of a failure as the editor shows it: "Error <number>: <message>" for an error the
// server sent, the client library's text otherwise.
std::string FailureText(const std::exception& e);

class DbInstance {
 public:
  DbInstance(std::uint64_t id, std::string type, std::shared_ptr<base::mysql::Pool> pool);
  DbInstance(const DbInstance&) = delete;
  DbInstance& operator=(const DbInstance&) = delete;

  [[nodiscard]] std::uint64_t Id() const { return id_; }
  [[nodiscard]] const std::string& Type() const { return type_; }
  [[nodiscard]] base::mysql::Pool& Pool() { return *pool_; }

  // Runs a query. The text, stripped of spaces at both ends, must begin with "SELECT" or
  // "select" (else fails with "该sql非查询语句"); one that holds neither "limit" nor "LIMIT"
  // anywhere gets " LIMIT 50" appended. Failures are raised as they come (base::mysql::Error).
  SqlRows SelectData(std::string_view sql, std::span<const base::mysql::Arg> args = {});
  // Runs a statement and answers the rows it changed.
  std::uint64_t Exec(std::string_view sql);
  // SelectData and Exec of a text IsReadSql accepts, for an account that may only read: on one
  // leased connection, the server's sql_mode cleared of the modes under which it would read
  // quotes or backslashes otherwise than IsReadSql did (ANSI_QUOTES, NO_BACKSLASH_ESCAPES and
  // the combinations holding them), then START TRANSACTION READ ONLY, the statement, ROLLBACK:
  // the server refuses any write the statement would make, a stored function's included.
  SqlRows SelectDataReadOnly(std::string_view sql);
  std::uint64_t ExecReadOnly(std::string_view sql);

  // The tables of the current schema (at most 50): tableName, engine, tableComment, createTime.
  // Failures are raised as they come; only a mysql database has the query (Type()).
  SqlRows TableMetadata();
  // The columns of these tables in ordinal order (at most 15000): tableName, columnName,
  // columnType, columnComment, columnKey, extra. None for no tables; failures are raised.
  SqlRows ColumnMetadata(const std::vector<std::string>& tableNames);

  // Closes the pool: idle connections now, those in use when released; later statements fail.
  void Close();

 private:
  const std::uint64_t id_;
  const std::string type_;
  std::shared_ptr<base::mysql::Pool> pool_;
};

}  // namespace server::db
