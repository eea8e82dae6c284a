#include "server/db/db_instance.hpp"

#include <errmsg.h>

#include <string>
#include <utility>

namespace server::db {

namespace {

// The tables of the current schema. It holds no "limit", so SelectData adds " LIMIT 50".
constexpr std::string_view kTableMetadataSql =
    "SELECT table_name tableName, engine, table_comment tableComment, \n"
    "\tcreate_time createTime from information_schema.tables\n"
    "\tWHERE table_schema = (SELECT database())";

// The columns of the given tables; the list argument expands to one placeholder per name.
constexpr std::string_view kColumnMetadataSql =
    "SELECT table_name tableName, column_name columnName, column_type columnType, "
    "column_comment columnComment, column_key columnKey, extra "
    "FROM information_schema.columns\n"
    "\tWHERE table_name in (?) AND table_schema = (SELECT database())\n"
    "\tORDER BY ordinal_position limit 15000";

constexpr std::string_view kMasked = "******";

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool IsServerError(unsigned code) { return code != 0 && !(code >= CR_MIN_ERROR && code <= CR_MAX_ERROR); }

// The text SelectData sends: stripped of spaces, a query, " LIMIT 50" added unless the text says
// "limit" or "LIMIT" anywhere.
std::string QueryText(std::string_view sql) {
  std::string_view trimmed = TrimSpaces(sql);
  if (!trimmed.starts_with("SELECT") && !trimmed.starts_with("select")) throw std::runtime_error("该sql非查询语句");
  std::string text(trimmed);
  if (text.find("limit") == std::string::npos && text.find("LIMIT") == std::string::npos) text += " LIMIT 50";
  return text;
}

SqlRows ToSqlRows(base::mysql::Result r) {
  SqlRows out;
  if (r.rows.empty()) return out;
  const std::size_t n = r.columns.size();
  out.colNames.reserve(n);
  std::vector<bool> masked(n);
  for (std::size_t i = 0; i < n; ++i) {
    masked[i] = r.columns[i].name == "password";
    out.colNames.push_back(std::move(r.columns[i].name));
  }
  out.rows.reserve(r.rows.size());
  for (auto& row : r.rows) {
    std::vector<std::string> values(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (masked[i]) values[i] = kMasked;
      else if (row[i]) values[i] = std::move(*row[i]);
    }
    out.rows.push_back(std::move(values));
  }
  return out;
}

// Each name once in the list, as the server writes @@sql_mode: the modes that change how quotes
// and backslashes are read, and the combinations that set ANSI_QUOTES.
constexpr std::string_view kLexingModes[] = {"ANSI_QUOTES", "NO_BACKSLASH_ESCAPES", "ANSI", "DB2", "MAXDB",
                                             "MSSQL", "ORACLE", "POSTGRESQL"};

std::string ClearLexingModesSql() {
  std::string expr = "CONCAT(',', @@SESSION.sql_mode, ',')";
  for (std::string_view mode : kLexingModes) expr = "REPLACE(" + expr + ", '," + std::string(mode) + ",', ',')";
  return "SET SESSION sql_mode = TRIM(BOTH ',' FROM " + expr + ")";
}

const std::string kClearLexingModes = ClearLexingModesSql();

// Runs `statement` on a lease inside a read-only transaction (see SelectDataReadOnly). A failure
// leaves the transaction to the lease's reset, which rolls it back before the connection serves
// anyone else.
template <class Run>
auto InReadOnlyTransaction(base::mysql::Pool& pool, Run statement) {
  auto lease = pool.Acquire();
  lease.Exec(kClearLexingModes);
  lease.Exec("START TRANSACTION READ ONLY");
  auto out = statement(lease);
  lease.Exec("ROLLBACK");
  return out;
}

}  // namespace

int SqlRows::ColumnIndex(std::string_view name) const {
  for (std::size_t i = 0; i < colNames.size(); ++i)
    if (colNames[i] == name) return static_cast<int>(i);
  return -1;
}

const std::string& SqlRows::Value(std::size_t row, std::string_view name) const {
  static const std::string empty;
  for (std::size_t i = colNames.size(); i-- > 0;)
    if (colNames[i] == name) return rows.at(row).at(i);
  return empty;
}

std::string FailureText(const std::exception& e) {
  if (const auto* m = dynamic_cast<const base::mysql::Error*>(&e); m && IsServerError(m->Code()))
    return "Error " + std::to_string(m->Code()) + ": " + m->what();
  return e.what();
}

DbInstance::DbInstance(std::uint64_t id, std::string type, std::shared_ptr<base::mysql::Pool> pool)
    : id_(id), type_(std::move(type)), pool_(std::move(pool)) {}

SqlRows DbInstance::SelectData(std::string_view sql, std::span<const base::mysql::Arg> args) {
  const std::string text = QueryText(sql);
  base::mysql::Result r;
  if (base::mysql::IsReadOnlyStatement(text)) {
    // A plain read may run on any connection and be retried on a fresh one.
    r = pool_->Exec(text, args);
  } else {
    // INTO, lock or sequence functions leave traces on the session: run it on a lease, which is
    // reset before another request gets the connection.
    auto lease = pool_->Acquire();
    r = lease.Exec(text, args);
  }
  return ToSqlRows(std::move(r));
}

std::uint64_t DbInstance::Exec(std::string_view sql) {
  // A statement may change the session (USE, SET, an open transaction, locks): it runs on a
  // lease, whose connection is reset before it serves anyone else.
  auto lease = pool_->Acquire();
  return lease.Exec(sql).affectedRows;
}

SqlRows DbInstance::SelectDataReadOnly(std::string_view sql) {
  const std::string text = QueryText(sql);
  return ToSqlRows(InReadOnlyTransaction(*pool_, [&](base::mysql::Conn& lease) { return lease.Exec(text); }));
}

std::uint64_t DbInstance::ExecReadOnly(std::string_view sql) {
  return InReadOnlyTransaction(*pool_, [&](base::mysql::Conn& lease) { return lease.Exec(sql).affectedRows; });
}

SqlRows DbInstance::TableMetadata() { return SelectData(kTableMetadataSql); }

SqlRows DbInstance::ColumnMetadata(const std::vector<std::string>& tableNames) {
  if (tableNames.empty()) return {};  // "in ()" would be no valid statement
  const base::mysql::Arg args[] = {base::mysql::Arg::ListOf(tableNames)};
  return SelectData(kColumnMetadataSql, args);
}

void DbInstance::Close() { pool_->Close(); }

}  // namespace server::db
