#include "server/db/db_service.hpp"

#include <stdexcept>
#include <utility>

#include "base/biz/assert.hpp"
#include "base/global/global.hpp"
#include "base/mysql/pool.hpp"
#include "base/utils/secret.hpp"
#include "base/utils/sprintf.hpp"
#include "server/common/connection_test.hpp"
#include "server/common/kept_password.hpp"

namespace server::devops::application {

namespace {

using domain::entity::DbSql;
using domain::entity::ProjectScope;
using DbRow = domain::entity::Db;

constexpr std::string_view kMysql = "mysql";

class dbAppImpl final : public Db {
 public:
  dbAppImpl(domain::repository::Db& dbs, domain::repository::DbSql& sqls, domain::repository::ProjectMemeber& members,
            infrastructure::db::DbPoolCache& pools, const base::utils::SecretBox& secrets,
            base::cache::RecordChanges& changes)
      : dbDao_(dbs), dbSqlDao_(sqls), members_(members), pools_(pools), secrets_(secrets), changes_(changes) {}

  base::model::PageResult<domain::entity::DbListRow> GetPageList(const ProjectScope& scope, const DbRow& condition,
                                                                 const base::model::PageParam& page,
                                                                 std::vector<domain::entity::DbListRow>& list,
                                                                 const std::vector<std::string>& order) override {
    return dbDao_.GetDbList(scope, condition, page, list, order);
  }

  bool Visible(std::uint64_t id, const ProjectScope& scope) override {
    if (scope.all) return true;
    auto placed = dbDao_.PlacementOf(id, scope);
    return placed && placed->covered;
  }

  void CheckSave(const DbRow& db, const ProjectScope& scope) override {
    if (scope.all) return;
    if (db.Id != 0) {
      auto placed = dbDao_.PlacementOf(db.Id, scope);
      base::biz::IsTrue(placed && placed->covered, "数据库信息不存在");
      if (placed->projectId == db.ProjectId) return;
    }
    base::biz::IsTrue(db.ProjectId != 0 && members_.IsMember(db.ProjectId, scope.accountId), "项目不存在");
  }

  base::model::Err GetDbBy(DbRow& condition, const std::vector<std::string>& columns) override {
    return dbDao_.GetDb(condition, columns);
  }

  std::optional<DbRow> GetById(std::uint64_t id, const std::vector<std::string>& columns) override {
    return dbDao_.GetById(id, columns);
  }

  void Save(DbRow& db, bool keepPassword) override {
    db.Network = "tcp";
    const std::optional<DbRow> kept = keepPassword ? KeptPassword(db) : std::nullopt;
    if (kept) db.Password = ClearPassword(*kept);
    TestConnection(db);

    DbRow same;
    same.Host = db.Host;
    same.Port = db.Port;
    same.Database = db.Database;
    base::model::Err err = dbDao_.GetDb(same);
    if (err != base::model::ErrRecordNotFound) base::biz::ErrIsNil(err, "查询失败");
    const bool found = !err;

    if (db.Id != 0) {
      base::biz::IsTrue(!found || same.Id == db.Id, "该库已存在");
      // An update of a record that is gone would change nothing and still answer success.
      if (!found) base::biz::IsTrue(dbDao_.GetById(db.Id, {"id"}).has_value(), "数据库信息不存在");
      db.Password = kept ? KeptSealed(secrets_, kept->Password) : secrets_.Seal(db.Password);
      dbDao_.Update(db);
      // Closed after the write: a pool opened from the old record meanwhile does not survive it.
      changes_.Changed(kDbRecords, db.Id);
      return;
    }
    base::biz::IsTrue(!found, "该库已存在");
    db.Password = secrets_.Seal(db.Password);
    dbDao_.Insert(db);
  }

  void Delete(std::uint64_t id) override {
    dbDao_.Delete(id);
    // After the delete, so that no request can reopen the pool from the record in between.
    changes_.Changed(kDbRecords, id);
    DbSql condition;
    condition.DbId = id;
    dbSqlDao_.DeleteBy(condition);
  }

  std::shared_ptr<DbInstance> GetDbInstance(std::uint64_t id) override {
    if (auto cached = pools_.Find(id)) return cached;
    return pools_.GetOrOpen(id, [this, id] { return Open(id); });
  }

  std::shared_ptr<DbInstance> GetDbInstance(std::uint64_t id, const ProjectScope& scope) override {
    base::biz::IsTrue(Visible(id, scope), "数据库信息不存在");
    return GetDbInstance(id);
  }

  void SaveSql(std::uint64_t dbId, int type, std::string sql, const base::model::LoginAccount& account) override {
    // The owner is part of the condition; an id of 0 would drop out of it and match anyone's row.
    base::biz::IsTrue(account.Id != 0, "token error");
    base::biz::ErrIsNil(dbDao_.GetById(dbId, {"id"}) ? base::model::Err() : base::model::ErrRecordNotFound,
                        "该数据库信息不存在");
    DbSql row;
    row.Type = type;
    row.DbId = dbId;
    row.CreatorId = account.Id;
    base::model::Err err = dbSqlDao_.GetBy(row);
    if (err != base::model::ErrRecordNotFound) base::biz::ErrIsNil(err, "保存sql失败");
    row.SetBaseInfo(account);
    row.Sql = std::move(sql);
    dbSqlDao_.Save(row);
  }

  std::optional<DbSql> GetSql(std::uint64_t dbId, int type, std::uint64_t accountId) override {
    if (accountId == 0) return std::nullopt;
    DbSql row;
    row.Type = type;
    row.DbId = dbId;
    row.CreatorId = accountId;
    base::model::Err err = dbSqlDao_.GetBy(row);
    if (err == base::model::ErrRecordNotFound) return std::nullopt;
    base::biz::ErrIsNil(err, "查询失败");
    return row;
  }

 private:
  // Only mysql has a client; other types fail as opening a client of an unknown kind does.
  static void RequireClient(const std::string& type) {
    if (type == kMysql) return;
    const std::string err = "sql: unknown driver \"" + type + "\"";
    base::global::Log().Errorf("Open %s failed: %s", type, err);
    throw base::biz::NewBizErr(base::utils::Sprintf("Open %s failed, err:%v\n", type, err));
  }

  [[noreturn]] static void RaiseUnreachable(const std::string& text) {
    throw base::biz::NewBizErr(base::utils::Sprintf("数据库连接失败: %s", text));
  }

  // Opens and pings a client with the record's settings, then closes it in every case.
  void TestConnection(const DbRow& db) {
    RequireClient(db.Type);
    auto o = pools_.OptionsFor(db.Host, static_cast<unsigned>(db.Port), db.Username, db.Password, db.Database);
    o.maxOpen = 1;
    o.maxIdle = 0;
    auto pool = base::mysql::Pool::Create(std::move(o));
    const std::string target =
        base::utils::Sprintf("数据库 %s:%d/%s 用户 %s", db.Host, db.Port, db.Database, db.Username);
    try {
      SharedConnectionTests().Run(db.ModifierId, "数据库连接失败", target, [&] {
        try {
          pool->Ping();
        } catch (const std::exception& e) {
          throw std::runtime_error(infrastructure::db::FailureText(e));
        }
      });
    } catch (...) {
      pool->Close();
      throw;
    }
    pool->Close();
  }

  // The stored record whose password an edit with keepPassword keeps, or nothing when its form
  // names a password after all.
  std::optional<DbRow> KeptPassword(const DbRow& db) {
    base::biz::IsTrue(db.Id != 0, kKeepPasswordNeedsId);
    std::optional<DbRow> stored = dbDao_.GetById(db.Id);
    base::biz::IsTrue(stored.has_value(), "数据库信息不存在");
    if (!db.Password.empty()) return std::nullopt;
    base::biz::IsTrue(stored->Host == db.Host && stored->Port == db.Port, "数据库地址已修改, 请重新输入密码");
    return stored;
  }

  std::string ClearPassword(const DbRow& db) const {
    try {
      return secrets_.Open(db.Password);
    } catch (const base::utils::SecretError& e) {
      base::global::Log().Errorf("数据库[%d]的密码无法解密: %s", db.Id, e.what());
      RaiseUnreachable("the stored password cannot be read");
    }
  }

  std::shared_ptr<DbInstance> Open(std::uint64_t id) {
    auto db = dbDao_.GetById(id);
    base::biz::NotNil(db, "数据库信息不存在");
    RequireClient(db->Type);
    auto pool = base::mysql::Pool::Create(
        pools_.OptionsFor(db->Host, static_cast<unsigned>(db->Port), db->Username, ClearPassword(*db), db->Database));
    try {
      pool->Ping();
    } catch (const std::exception& e) {
      pool->Close();
      RaiseUnreachable(infrastructure::db::FailureText(e));
    }
    return std::make_shared<DbInstance>(id, db->Type, std::move(pool));
  }

  domain::repository::Db& dbDao_;
  domain::repository::DbSql& dbSqlDao_;
  domain::repository::ProjectMemeber& members_;
  infrastructure::db::DbPoolCache& pools_;
  const base::utils::SecretBox& secrets_;
  base::cache::RecordChanges& changes_;
};

}  // namespace

std::unique_ptr<Db> NewDbApp(domain::repository::Db& dbs, domain::repository::DbSql& sqls,
                             domain::repository::ProjectMemeber& members, infrastructure::db::DbPoolCache& pools,
                             const base::utils::SecretBox& secrets, base::cache::RecordChanges& changes) {
  return std::make_unique<dbAppImpl>(dbs, sqls, members, pools, secrets, changes);
}

}  // namespace server::devops::application
