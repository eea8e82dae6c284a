#pragma once
// The managed database service: the registry (list, save after a test connection, delete with
// the saved SQL), the cached pool of each database, what the SQL editor runs on it (user SQL,
// schema metadata, completion hints) and the SQL texts each user saves.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/cache/record_changes.hpp"
#include "base/model/login_account.hpp"
#include "base/model/model.hpp"
#include "server/db/db.hpp"
#include "server/db/db_instance.hpp"
#include "server/db/db_pool_cache.hpp"
#include "server/db/db_sql.hpp"
#include "server/db/db_store.hpp"

namespace base::utils {
class SecretBox;
}

namespace server::db {

// What exec-sql asks of an account for a statement that is no read (IsReadSql), beyond the
// route's db:sql:read.
inline constexpr std::string_view kSqlWriteCode = "db:sql:write";
// The record kind database edits are announced under.
inline constexpr std::string_view kDbRecords = "db";

// Who runs SQL: the account's project scope and whether it holds kSqlWriteCode.
struct SqlCaller {
  ProjectScope scope;
  bool mayWrite = false;
};

// What a text run in the editor answers: the rows of a query, or the rows a statement changed.
using SqlOutcome = std::variant<SqlRows, std::uint64_t>;

// Completion hints per table, tables in the order their first column came: "name  [type]",
// then "[comment]" when the column has one.
using TableHints = std::vector<std::pair<std::string, std::vector<std::string>>>;

class DbService {
 public:
  // The store, the pool cache and the protector of stored passwords must outlive the service.
  // Edits are announced to `changes`, which closes the database's pool wherever it is cached.
  DbService(DbStore& store, DbPoolCache& pools, const base::utils::SecretBox& secrets,
            base::cache::RecordChanges& changes)
      : store_(store), pools_(pools), secrets_(secrets), changes_(changes) {}

  // The records of the scope matching the condition (its password is no filter).
  base::model::PageResult<DbListRow> List(const ProjectScope& scope, Db condition,
                                          const base::model::PageParam& page, std::vector<DbListRow>& list);
  // Whether the record exists in a project of the scope; true for "project:all" without a query
  // (the record need not exist then).
  bool Visible(std::uint64_t id, const ProjectScope& scope);

  // Stores the record (Password in the clear, sealed here) once a test connection with it
  // succeeded ("数据库连接失败" otherwise, the cause logged, and the limit of connection_test.hpp):
  // id 0 creates, another id edits that record and drops its cached pool. Raises "该库已存在"
  // when another record has the same host, port and database. keepPassword (an edit whose form
  // leaves the password out) keeps the stored one, sealed as it is, and tests with it: the id must
  // name a record ("保留密码时id不能为空", "数据库信息不存在") and the host and port stay as they are
  // ("数据库地址已修改, 请重新输入密码"), since a stored password only goes to the server it was
  // given for. A password in the form is used as on any save.
  void Save(Db& db, bool keepPassword);
  // The same for an account of the scope: an edit of a record out of it raises "数据库信息不存在"
  // (as one of a missing record), a project out of it "项目不存在".
  void Save(Db& db, bool keepPassword, const ProjectScope& scope);
  // Drops the cached pool, the record and its saved SQL. A record out of the scope is left as a
  // missing one is: nothing changes. Id 0 names no record.
  void Delete(std::uint64_t id, const ProjectScope& scope);

  // The cached pool of the database, opened and pinged on first use. Raises "数据库信息不存在",
  // "Open <type> failed, err:<why>\n" or "数据库连接失败: <why>".
  std::shared_ptr<DbInstance> Instance(std::uint64_t id);
  // The same for a record of the scope; one out of it raises "数据库信息不存在".
  std::shared_ptr<DbInstance> Instance(std::uint64_t id, const ProjectScope& scope);

  // Runs a text of the editor on the database `dbId` (absent: the path named no positive id,
  // "dbId错误"). Without mayWrite only a text IsReadSql accepts runs, inside a read-only
  // transaction, and anything else is refused as a missing permission code is; with it anything
  // runs as it is. A text beginning with SELECT or select is a query, anything else a statement;
  // their failures raise "查询失败: <why>" and "执行失败: <why>".
  SqlOutcome RunSql(const SqlCaller& caller, std::optional<std::uint64_t> dbId, std::string_view sql);
  // The tables of the schema; nothing when the query fails (logged) or the type has no such query.
  std::optional<SqlRows> Tables(std::uint64_t dbId, const ProjectScope& scope);
  // The columns of the table; raises "获取数据库列信息失败: <why>".
  SqlRows Columns(std::uint64_t dbId, const ProjectScope& scope, const std::string& tableName);
  // The columns of every table as completion hints (none when the tables cannot be read).
  TableHints Hints(std::uint64_t dbId, const ProjectScope& scope);

  // Saves the account's text of this type for the database (one row per account, database and
  // type). Raises "该数据库信息不存在" or "保存sql失败".
  void SaveSql(std::uint64_t dbId, int type, std::string sql, const base::model::LoginAccount& account);
  // The same for a database of the scope; one out of it raises "该数据库信息不存在".
  void SaveSql(std::uint64_t dbId, int type, std::string sql, const base::model::LoginAccount& account,
               const ProjectScope& scope);
  // The account's saved text of this type for the database, or nothing.
  std::optional<DbSql> SavedSql(std::uint64_t dbId, int type, std::uint64_t accountId);
  // The text the editor opens with (type 1); nothing for a database out of the scope, as for a
  // missing one.
  std::optional<DbSql> EditorSql(std::uint64_t dbId, std::uint64_t accountId, const ProjectScope& scope);

 private:
  void CheckSave(const Db& db, const ProjectScope& scope);
  void TestConnection(const Db& db);
  std::optional<Db> KeptPassword(const Db& db);
  std::string ClearPassword(const Db& db) const;
  std::shared_ptr<DbInstance> Open(std::uint64_t id);

  DbStore& store_;
  DbPoolCache& pools_;
  const base::utils::SecretBox& secrets_;
  base::cache::RecordChanges& changes_;
};

}  // namespace server::db
