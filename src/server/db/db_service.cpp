#include "server/db/db_service.hpp"

#include <exception>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/biz/errors.hpp"
#include "base/global/global.hpp"
#include "base/logger/logger.hpp"
#include "base/mysql/pool.hpp"
#include "base/utils/secret.hpp"
#include "server/common/connection_test.hpp"
#include "server/common/kept_password.hpp"
#include "server/db/read_sql.hpp"

namespace server::db {

namespace {

using base::biz::ClientError;
using base::biz::NotFound;
using base::biz::Unavailable;

constexpr std::string_view kMysql = "mysql";
constexpr std::string_view kDbExists = "该库已存在";
constexpr int kEditorSqlType = 1;

// Runs a store call. A failure of the console database is logged with its cause ("<failure>:
// <cause>", at the caller's place) and answered with the failure's text alone.
template <class Run>
auto Stored(base::logger::Where failure, Run&& run) -> decltype(run()) {
  try {
    return run();
  } catch (const base::biz::BizError&) {
    throw;
  } catch (const std::exception& e) {
    base::global::Log().Write(base::logger::Level::Error, failure.loc, {},
                              fmt::format("{}: {}", failure.text, e.what()));
    throw Unavailable(std::string(failure.text));
  }
}

// Only mysql has a client; other types fail as opening a client of an unknown kind does.
void RequireClient(const std::string& type) {
  if (type == kMysql) return;
  const std::string err = fmt::format("sql: unknown driver \"{}\"", type);
  base::global::Log().Error(fmt::format("Open {} failed: {}", type, err));
  throw ClientError(fmt::format("Open {} failed, err:{}\n", type, err));
}

[[noreturn]] void RaiseUnreachable(std::string_view why) {
  throw Unavailable(fmt::format("数据库连接失败: {}", why));
}

bool IsQuery(std::string_view sql) { return sql.starts_with("SELECT") || sql.starts_with("select"); }

// "name  [type]", then "[comment]" when the column has one.
std::string HintOf(const SqlRows& columns, std::size_t row) {
  std::string out = fmt::format("{}  [{}]", columns.Value(row, "columnName"), columns.Value(row, "columnType"));
  if (const std::string& comment = columns.Value(row, "columnComment"); !comment.empty())
    out += fmt::format("[{}]", comment);
  return out;
}

// The tables of the instance's schema; nothing when the type has no such query or it fails.
std::optional<SqlRows> TablesOf(DbInstance& instance) {
  if (instance.Type() != kMysql) return std::nullopt;
  try {
    return instance.TableMetadata();
  } catch (const std::exception& e) {
    base::global::Log().Warn(fmt::format("读取数据库[{}]表信息失败: {}", instance.Id(), FailureText(e)));
    return std::nullopt;
  }
}

SqlRows ColumnsOf(DbInstance& instance, const std::vector<std::string>& tableNames) {
  constexpr std::string_view kFailed = "获取数据库列信息失败: {}";
  if (instance.Type() != kMysql) throw ClientError(fmt::format(kFailed, "该sql非查询语句"));
  try {
    return instance.ColumnMetadata(tableNames);
  } catch (const std::exception& e) {
    throw ClientError(fmt::format(kFailed, FailureText(e)));
  }
}

}  // namespace

base::model::PageResult<DbListRow> DbService::List(const ProjectScope& scope, Db condition,
                                                   const base::model::PageParam& page, std::vector<DbListRow>& list) {
  // A filter on the stored password would tell whether a guess matches a row kept in the clear.
  condition.Password.clear();
  return store_.List(scope, condition, page, list);
}

bool DbService::Visible(std::uint64_t id, const ProjectScope& scope) {
  if (scope.all) return true;
  auto placed = store_.PlacementOf(id, scope);
  return placed && placed->covered;
}

void DbService::CheckSave(const Db& db, const ProjectScope& scope) {
  if (scope.all) return;
  if (db.Id != 0) {
    auto placed = store_.PlacementOf(db.Id, scope);
    if (!placed || !placed->covered) throw NotFound("数据库信息不存在");
    if (placed->projectId == db.ProjectId) return;
  }
  if (db.ProjectId == 0 || !store_.IsMember(db.ProjectId, scope.accountId)) throw NotFound("项目不存在");
}

void DbService::Save(Db& db, bool keepPassword, const ProjectScope& scope) {
  CheckSave(db, scope);
  Save(db, keepPassword);
}

void DbService::Save(Db& db, bool keepPassword) {
  db.Network = "tcp";
  const std::optional<Db> kept = keepPassword ? KeptPassword(db) : std::nullopt;
  if (kept) db.Password = ClearPassword(*kept);
  TestConnection(db);

  const std::optional<Db> same = Stored("查询失败", [&] { return store_.ByTarget(db.Host, db.Port, db.Database); });
  if (db.Id != 0) {
    if (same && same->Id != db.Id) throw ClientError(std::string(kDbExists));
    // An update of a record that is gone would change nothing and still answer success.
    if (!same && !Stored("查询失败", [&] { return store_.ById(db.Id, {"id"}); }))
      throw NotFound("数据库信息不存在");
    db.Password = kept ? ::server::common::KeptSealed(secrets_, kept->Password) : secrets_.Seal(db.Password);
    // A write refused by the unique key lost a race with a simultaneous save of the same
    // database: the answer the check above gives.
    if (!Stored("更新数据库信息失败", [&] { return store_.Update(db); })) throw ClientError(std::string(kDbExists));
    // Closed after the write: a pool opened from the old record meanwhile does not survive it.
    changes_.Changed(kDbRecords, db.Id);
    return;
  }
  if (same) throw ClientError(std::string(kDbExists));
  db.Password = secrets_.Seal(db.Password);
  if (!Stored("新增数据库信息失败", [&] { return store_.Insert(db); })) throw ClientError(std::string(kDbExists));
}

void DbService::Delete(std::uint64_t id, const ProjectScope& scope) {
  if (id != 0 && !Visible(id, scope)) return;
  Stored("删除数据库信息失败", [&] { store_.Delete(id); });
  // After the delete, so that no request can reopen the pool from the record in between.
  changes_.Changed(kDbRecords, id);
  Stored("删除sql失败", [&] { store_.DeleteSqlsOf(id); });
}

std::shared_ptr<DbInstance> DbService::Instance(std::uint64_t id) {
  if (auto cached = pools_.Find(id)) return cached;
  return pools_.GetOrOpen(id, [this, id] { return Open(id); });
}

std::shared_ptr<DbInstance> DbService::Instance(std::uint64_t id, const ProjectScope& scope) {
  if (!Visible(id, scope)) throw NotFound("数据库信息不存在");
  return Instance(id);
}

SqlOutcome DbService::RunSql(const SqlCaller& caller, std::optional<std::uint64_t> dbId, std::string_view sql) {
  // Without db:sql:write only a read runs, and anything else is refused as a missing code is.
  const bool readOnly = !caller.mayWrite;
  if (readOnly && !IsReadSql(sql)) throw base::biz::Forbidden();
  if (!dbId) throw ClientError("dbId错误");
  auto instance = Instance(*dbId, caller.scope);
  if (IsQuery(sql)) {
    try {
      return readOnly ? instance->SelectDataReadOnly(sql) : instance->SelectData(sql);
    } catch (const std::exception& e) {
      throw ClientError(fmt::format("查询失败: {}", FailureText(e)));
    }
  }
  try {
    return readOnly ? instance->ExecReadOnly(sql) : instance->Exec(sql);
  } catch (const std::exception& e) {
    throw ClientError(fmt::format("执行失败: {}", FailureText(e)));
  }
}

std::optional<SqlRows> DbService::Tables(std::uint64_t dbId, const ProjectScope& scope) {
  return TablesOf(*Instance(dbId, scope));
}

SqlRows DbService::Columns(std::uint64_t dbId, const ProjectScope& scope, const std::string& tableName) {
  return ColumnsOf(*Instance(dbId, scope), {tableName});
}

TableHints DbService::Hints(std::uint64_t dbId, const ProjectScope& scope) {
  auto instance = Instance(dbId, scope);
  std::vector<std::string> names;
  if (auto tables = TablesOf(*instance)) {
    names.reserve(tables->rows.size());
    for (std::size_t i = 0; i < tables->rows.size(); ++i) names.push_back(tables->Value(i, "tableName"));
  }
  // A schema without tables has nothing to ask for.
  if (names.empty()) return {};
  const SqlRows columns = ColumnsOf(*instance, names);
  TableHints hints;
  std::unordered_map<std::string, std::size_t> at;  // table name -> its place in hints
  for (std::size_t i = 0; i < columns.rows.size(); ++i) {
    const std::string& table = columns.Value(i, "tableName");
    auto [it, added] = at.try_emplace(table, hints.size());
    if (added) hints.emplace_back(table, std::vector<std::string>{});
    hints[it->second].second.push_back(HintOf(columns, i));
  }
  return hints;
}

void DbService::SaveSql(std::uint64_t dbId, int type, std::string sql, const base::model::LoginAccount& account,
                        const ProjectScope& scope) {
  if (!Visible(dbId, scope)) throw NotFound("该数据库信息不存在");
  SaveSql(dbId, type, std::move(sql), account);
}

void DbService::SaveSql(std::uint64_t dbId, int type, std::string sql, const base::model::LoginAccount& account) {
  // The owner is part of the condition; an id of 0 would drop out of it and match anyone's row.
  if (account.Id == 0) throw ClientError("token error");
  if (!Stored("查询失败", [&] { return store_.ById(dbId, {"id"}); })) throw NotFound("该数据库信息不存在");
  std::optional<DbSql> saved = Stored("保存sql失败", [&] { return store_.SavedSql(dbId, type, account.Id); });
  DbSql row;
  if (saved) {
    row = std::move(*saved);
  } else {
    row.DbId = dbId;
    row.Type = type;
    row.CreatorId = account.Id;
  }
  row.SetBaseInfo(account);
  row.Sql = std::move(sql);
  Stored("保存sql失败", [&] { store_.SaveSql(row); });
}

std::optional<DbSql> DbService::SavedSql(std::uint64_t dbId, int type, std::uint64_t accountId) {
  if (accountId == 0) return std::nullopt;
  return Stored("查询失败", [&] { return store_.SavedSql(dbId, type, accountId); });
}

std::optional<DbSql> DbService::EditorSql(std::uint64_t dbId, std::uint64_t accountId, const ProjectScope& scope) {
  // A database out of the account's scope has no saved SQL, as a missing one has none.
  if (!Visible(dbId, scope)) return std::nullopt;
  return SavedSql(dbId, kEditorSqlType, accountId);
}

// Opens and pings a client with the record's settings, then closes it in every case.
void DbService::TestConnection(const Db& db) {
  RequireClient(db.Type);
  auto o = pools_.OptionsFor(db.Host, static_cast<unsigned>(db.Port), db.Username, db.Password, db.Database);
  o.maxOpen = 1;
  o.maxIdle = 0;
  auto pool = base::mysql::Pool::Create(std::move(o));
  const std::string target = fmt::format("数据库 {}:{}/{} 用户 {}", db.Host, db.Port, db.Database, db.Username);
  try {
    ::server::common::SharedConnectionTests().Run(db.ModifierId, "数据库连接失败", target, [&] {
      try {
        pool->Ping();
      } catch (const std::exception& e) {
        throw std::runtime_error(FailureText(e));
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
std::optional<Db> DbService::KeptPassword(const Db& db) {
  if (db.Id == 0) throw ClientError(std::string(::server::common::kKeepPasswordNeedsId));
  std::optional<Db> stored = Stored("查询失败", [&] { return store_.ById(db.Id); });
  if (!stored) throw NotFound("数据库信息不存在");
  if (!db.Password.empty()) return std::nullopt;
  if (stored->Host != db.Host || stored->Port != db.Port) throw ClientError("数据库地址已修改, 请重新输入密码");
  return stored;
}

std::string DbService::ClearPassword(const Db& db) const {
  try {
    return secrets_.Open(db.Password);
  } catch (const base::utils::SecretError& e) {
    base::global::Log().Error(fmt::format("数据库[{}]的密码无法解密: {}", db.Id, e.what()));
    RaiseUnreachable("the stored password cannot be read");
  }
}

std::shared_ptr<DbInstance> DbService::Open(std::uint64_t id) {
  auto db = Stored("查询失败", [&] { return store_.ById(id); });
  if (!db) throw NotFound("数据库信息不存在");
  RequireClient(db->Type);
  auto pool = base::mysql::Pool::Create(
      pools_.OptionsFor(db->Host, static_cast<unsigned>(db->Port), db->Username, ClearPassword(*db), db->Database));
  try {
    pool->Ping();
  } catch (const std::exception& e) {
    pool->Close();
    RaiseUnreachable(FailureText(e));
  }
  return std::make_shared<DbInstance>(id, db->Type, std::move(pool));
}

}  // namespace server::db
