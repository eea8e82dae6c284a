/*
 * Runs the statements on accounts through the connection pool. Single rows go through the generic
 * model functions, whose Err is turned into an exception by RaiseIfFailed; the list, the password
 * and the role links use the fixed SQL below. Find reports a missing row as false, and
 * PasswordColumnFits turns its failures into false as well, so its caller cannot tell a narrow
 * column from an unreadable one.
 */
#include "server/sys/account_store.hpp"

#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "base/global/global.hpp"
#include "base/model/repository.hpp"
#include "server/common/store_failure.hpp"

namespace server::sys {

namespace {

// The account list. The user-name filter travels as a bound LIKE pattern, so quotes in it are
// plain text; "%" and "_" in it still act as wildcards.
constexpr std::string_view kAccountListSql = "SELECT * FROM t_sys_account ";
constexpr std::string_view kAccountListByNameSql = "SELECT * FROM t_sys_account WHERE username LIKE ?";

constexpr std::string_view kDeleteAccountRolesSql = "DELETE FROM t_sys_account_role WHERE account_id = ?";

// A zero flag is no field value UpdateById writes, hence a statement of its own.
constexpr std::string_view kSetOwnPasswordSql =
    "UPDATE t_sys_account SET password = ?, must_change_password = 0, update_time = ? WHERE id = ?";

// DATABASE() keeps the lookup to the connection's current schema, so a table of the same name in
// another schema is not measured. The width is counted in characters, not bytes.
constexpr std::string_view kPasswordColumnWidthSql =
    "SELECT CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS "
    "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 't_sys_account' AND COLUMN_NAME = 'password'";

}  // namespace

bool AccountStore::Find(Account& condition, const std::vector<std::string>& cols) {
  const base::model::Err err = base::model::GetBy(db_, condition, cols);
  // No match is an answer here and not a failure, so it is sorted out before RaiseIfFailed sees
  // the error.
  if (err == base::model::ErrRecordNotFound) return false;
  common::RaiseIfFailed(err);
  return true;
}

base::model::PageResult<AccountListRow> AccountStore::Page(const std::string& username,
                                                           const base::model::PageParam& page,
                                                           std::vector<AccountListRow>& list) {
  if (username.empty()) return base::model::GetPageBySql(db_, kAccountListSql, page, list);
  // The filter "adm" is bound as "%adm%" and so finds "sysadmin1". An empty filter has already
  // taken the statement without WHERE.
  return base::model::GetPageBySql(db_, kAccountListByNameSql, page, list, "%" + username + "%");
}

void AccountStore::Insert(Account& account) { common::RaiseIfFailed(base::model::Insert(db_, account)); }

void AccountStore::Update(const Account& account) { common::RaiseIfFailed(base::model::UpdateById(db_, account)); }

void AccountStore::Delete(std::uint64_t id) {
  // Both deletions use the same transaction handle, so a failure while removing the links also
  // keeps the account row.
  common::RaiseIfFailed(base::model::Tx(
      db_, [&](base::model::TxHandle& tx) { return base::model::DeleteById(tx, Account{}, id); },
      [&](base::model::TxHandle& tx) -> base::model::Err {
        tx.Exec(kDeleteAccountRolesSql, {base::mysql::Arg(id)});
        return {};
      }));
}

void AccountStore::SetOwnPassword(std::uint64_t id, const std::string& passwordText) {
  db_.Exec(kSetOwnPasswordSql,
           {base::mysql::Arg(passwordText), base::mysql::Arg(base::model::DateTime::Now()), base::mysql::Arg(id)});
}

bool AccountStore::PasswordColumnFits(std::size_t length) {
  try {
    auto r = db_.Exec(kPasswordColumnWidthSql);
    // No row comes back when the current schema has no such column, and the value itself may be
    // NULL; both count as not fitting. With a width of 32, a length of 33 gives false and 32 gives
    // true.
    if (r.rows.empty() || r.rows[0].empty() || !r.rows[0][0]) return false;
    return std::stoull(*r.rows[0][0]) >= length;
  } catch (const std::exception& e) {
    base::global::Log().Warn(fmt::format("读取密码列长度失败: {}", e.what()));
    return false;
  }
}

}  // namespace server::sys
