#pragma once
// The managed database service: the registry (list, save after a test connection, delete with
// the saved SQL), the cached pool of each database, and saved SQL per user.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cache/record_changes.hpp"
#include "base/model/error.hpp"
#include "base/model/login_account.hpp"
#include "base/model/model.hpp"
#include "server/db/db.hpp"
#include "server/db/db_sql.hpp"
#include "server/project/project_scope.hpp"
#include "server/db/db_repository.hpp"
#include "server/project/project_repository.hpp"
#include "server/db/db_instance.hpp"
#include "server/db/db_pool_cache.hpp"

namespace base::utils {
class SecretBox;
}

namespace server::devops::application {

using infrastructure::db::DbInstance;

class Db {
 public:
  virtual ~Db() = default;

  // The records of the scope's projects.
  virtual base::model::PageResult<domain::entity::DbListRow> GetPageList(
      const domain::entity::ProjectScope& scope, const domain::entity::Db& condition,
      const base::model::PageParam& page, std::vector<domain::entity::DbListRow>& list,
      const std::vector<std::string>& order = {}) = 0;
  // Whether the record exists in a project of the scope; true for "project:all" without a query
  // (the record need not exist then).
  virtual bool Visible(std::uint64_t id, const domain::entity::ProjectScope& scope) = 0;
  // Before a save: an edit of a record out of the scope raises "数据库信息不存在" (as one of a
  // missing record), a project out of the scope "项目不存在". Nothing for "project:all".
  virtual void CheckSave(const domain::entity::Db& db, const domain::entity::ProjectScope& scope) = 0;
  virtual base::model::Err GetDbBy(domain::entity::Db& condition, const std::vector<std::string>& columns = {}) = 0;
  virtual std::optional<domain::entity::Db> GetById(std::uint64_t id, const std::vector<std::string>& columns = {}) = 0;

  // Stores the record (Password in the clear, sealed here) once a test connection with it
  // succeeded ("数据库连接失败" otherwise, the cause logged, and the limit of connection_test.hpp):
  // id 0 creates, another id edits that record and drops its cached pool. Raises "该库已存在"
  // when another record has the same host, port and database. keepPassword (an edit whose form
  // leaves the password out) keeps the stored one, sealed as it is, and tests with it: the id must
  // name a record ("保留密码时id不能为空", "数据库信息不存在") and the host and port stay as they are
  // ("数据库地址已修改, 请重新输入密码"), since a stored password only goes to the server it was
  // given for. A password in the form is used as on any save.
  virtual void Save(domain::entity::Db& db, bool keepPassword) = 0;
  // Drops the cached pool, the record and its saved SQL.
  virtual void Delete(std::uint64_t id) = 0;
  // The cached pool of the database, opened and pinged on first use. Raises "数据库信息不存在",
  // "Open %s failed, err:%v\n" or "数据库连接失败: %s".
  virtual std::shared_ptr<DbInstance> GetDbInstance(std::uint64_t id) = 0;
  // The same for a record of the scope; one out of it raises "数据库信息不存在".
  virtual std::shared_ptr<DbInstance> GetDbInstance(std::uint64_t id, const domain::entity::ProjectScope& scope) = 0;

  // Saves the account's text of this type for the database (one row per account, database and
  // type). Raises "该数据库信息不存在" or "保存sql失败".
  virtual void SaveSql(std::uint64_t dbId, int type, std::string sql, const base::model::LoginAccount& account) = 0;
  // The account's saved text of this type for the database, or nothing.
  virtual std::optional<domain::entity::DbSql> GetSql(std::uint64_t dbId, int type, std::uint64_t accountId) = 0;
};

// The service over its repositories (the members one for the scope of saves), the pool cache
// and the protector of stored passwords, all of which must outlive it.
// Edits are announced to `changes`, which closes the database's pool wherever it is cached.
std::unique_ptr<Db> NewDbApp(domain::repository::Db& dbs, domain::repository::DbSql& sqls,
                             domain::repository::ProjectMemeber& members, infrastructure::db::DbPoolCache& pools,
                             const base::utils::SecretBox& secrets, base::cache::RecordChanges& changes);

// The record kind database edits are announced under.
inline constexpr std::string_view kDbRecords = "db";

}  // namespace server::devops::application
