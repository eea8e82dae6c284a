#pragma once
// Managed database records (t_db) and the SQL texts users save for them (t_db_sql) in the console
// database. Failures of the console database are raised as storage errors (base::mysql::Error);
// what they mean to the user is the service's to say.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/model/model.hpp"
#include "base/mysql/pool.hpp"
#include "server/db/db.hpp"
#include "server/db/db_sql.hpp"

namespace server::db {

class DbStore {
 public:
  explicit DbStore(base::mysql::Pool& db) : db_(db) {}

  // Rows of the scope matching the condition's non-empty fields, paged, newest first. A failed
  // page raises as base::model::GetPage does.
  base::model::PageResult<DbListRow> List(const ProjectScope& scope, const Db& condition,
                                          const base::model::PageParam& page, std::vector<DbListRow>& list);
  // The record with that id (only the given columns, {} = all), or nothing.
  std::optional<Db> ById(std::uint64_t id, const std::vector<std::string>& columns = {});
  // The record of this database on this server (the table's unique key), or nothing.
  std::optional<Db> ByTarget(const std::string& host, int port, const std::string& database);
  // The record's project and whether the scope covers it, or nothing when there is no record.
  std::optional<Placement> PlacementOf(std::uint64_t id, const ProjectScope& scope);
  // Whether the account is a member of the project.
  bool IsMember(std::uint64_t projectId, std::uint64_t accountId);
  // Writes a new record (its id written back) or the non-empty fields of an existing one. False
  // when the unique key refused it: another record names the same host, port and database.
  [[nodiscard]] bool Insert(Db& db);
  [[nodiscard]] bool Update(const Db& db);
  void Delete(std::uint64_t id);

  // The saved text of this owner, database and type, or nothing.
  std::optional<DbSql> SavedSql(std::uint64_t dbId, int type, std::uint64_t ownerId);
  // Inserts (id 0) or updates the text. A simultaneous first save of the same owner, database and
  // type that made the row first has its text replaced, as a save just after it would.
  void SaveSql(DbSql& sql);
  // Deletes every saved text of the database; an id of 0 names none and raises.
  void DeleteSqlsOf(std::uint64_t dbId);

 private:
  base::mysql::Pool& db_;
};

}  // namespace server::db
