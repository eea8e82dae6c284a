/*
 * Creates an administrator account, or resets an existing one, and links it to the role whose code
 * is kAdminRoleCode. CreateOrResetAdmin checks the name and the width of the password column
 * before it opens a transaction, then handles account, role and link in that order, because the
 * link needs both ids. Only the hash goes to the database; the clear text travels back in
 * AdminAccount. RunCreateAdmin wraps this for the command line and prints the password only once
 * the transaction has succeeded.
 */
#include "server/sys/admin_bootstrap.hpp"

#include <cstdio>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "base/global/global.hpp"
#include "base/model/repository.hpp"
#include "base/mysql/pool.hpp"
#include "base/utils/password.hpp"
#include "base/webx/webx.hpp"
#include "server/sys/account_store.hpp"
#include "server/sys/account.hpp"
#include "server/sys/identifier.hpp"

namespace server::sys {

namespace {

using base::mysql::Arg;

// FOR UPDATE locks the row found until the transaction ends, so no other transaction can change or
// delete the account between this lookup and the reset.
constexpr std::string_view kFindAccountSql = "SELECT id, username FROM t_sys_account WHERE username = ? FOR UPDATE";
// The printed password is a first one: the administrator replaces it at its first sign-in.
constexpr std::string_view kResetAccountSql =
    "UPDATE t_sys_account SET password = ?, status = 1, must_change_password = 1, update_time = ? WHERE id = ?";
// The placeholders are create_time, update_time, username and password, in this order; the caller
// therefore binds the same time twice.
constexpr std::string_view kInsertAccountSql =
    "INSERT INTO t_sys_account (create_time, creator_id, creator, update_time, modifier_id, modifier, username, "
    "password, status, must_change_password) VALUES (?, 0, '', ?, 0, '', ?, ?, 1, 1)";
// Should several roles carry the code, the lowest id wins, so repeated runs settle on the same
// role.
constexpr std::string_view kFindRoleSql = "SELECT id, status FROM t_sys_role WHERE code = ? ORDER BY id LIMIT 1 FOR UPDATE";
constexpr std::string_view kEnableRoleSql = "UPDATE t_sys_role SET status = 1, update_time = ? WHERE id = ?";
constexpr std::string_view kInsertRoleSql =
    "INSERT INTO t_sys_role (create_time, creator_id, creator, update_time, modifier_id, modifier, status, name, "
    "remark, code, type) VALUES (?, 0, '', ?, 0, '', 1, '超级管理员', '拥有所有菜单和权限', ?, 0)";
// Adds one link for each resource present when the role is created. Resources added later are not
// linked by this, and a role that already exists keeps the links it has.
constexpr std::string_view kGrantAllResourcesSql =
    "INSERT INTO t_sys_role_resource (role_id, resource_id, create_time, creator_id, creator) "
    "SELECT ?, id, ?, 0, '' FROM t_sys_resource";
constexpr std::string_view kFindLinkSql = "SELECT id FROM t_sys_account_role WHERE account_id = ? AND role_id = ? LIMIT 1";
constexpr std::string_view kInsertLinkSql =
    "INSERT INTO t_sys_account_role (account_id, role_id, create_time, creator_id, creator) VALUES (?, ?, ?, 0, '')";

// Reads the first column of the first row, so a query used with it must select the id first. A
// missing row or a NULL raises instead of passing for id 0.
std::uint64_t IdOf(const base::mysql::Result& r) { return std::stoull(r.rows.at(0).at(0).value()); }

void CheckName(std::string_view username) {
  // The same rule as accounts created in the console, so the account can be managed there.
  const std::size_t chars = base::webx::detail::CodePoints(username);
  // The lower bound also keeps an empty name away from front() and back() below, which need at
  // least one character.
  if (chars < 4 || chars > 16) throw std::invalid_argument("--create-admin: the account name must have 4 to 16 characters");
  if (HasControlChar(username)) {
    throw std::invalid_argument("--create-admin: the account name holds a control character");
  }
  if (username.front() == ' ' || username.back() == ' ') {
    throw std::invalid_argument("--create-admin: the account name must not begin or end with a blank");
  }
}

}  // namespace

AdminAccount CreateOrResetAdmin(base::mysql::Pool& db, std::string_view username) {
  CheckName(username);
  AdminAccount out{std::string(username), base::utils::RandomPassword(kAdminPasswordLength)};
  const std::string hashed = base::utils::HashPassword(out.Password);
  // Tested before the transaction starts, so a column that is too narrow stops the run with
  // nothing written.
  if (!AccountStore(db).PasswordColumnFits(hashed.size())) {
    throw std::runtime_error(fmt::format(
        "t_sys_account.password cannot hold the {} characters of a password hash; widen it to VARCHAR(255)",
        hashed.size()));
  }

  base::model::Err err = base::model::Tx(db, [&](base::model::TxHandle& tx) {
    const auto now = base::model::DateTime::Now();

    std::uint64_t accountId = 0;
    auto found = tx.Exec(kFindAccountSql, {Arg(out.Username)});
    if (!found.rows.empty()) {
      accountId = IdOf(found);
      // The stored spelling replaces the typed one, since the comparison follows the column's
      // collation: where that ignores case, "Admin" finds "admin", and "admin" is what gets
      // printed.
      out.Username = found.rows[0].at(1).value_or(out.Username);
      tx.Exec(kResetAccountSql, {Arg(hashed), Arg(now), Arg(accountId)});
    } else {
      accountId = tx.Exec(kInsertAccountSql, {Arg(now), Arg(now), Arg(out.Username), Arg(hashed)}).lastInsertId;
    }

    std::uint64_t roleId = 0;
    auto role = tx.Exec(kFindRoleSql, {Arg(kAdminRoleCode)});
    if (!role.rows.empty()) {
      roleId = IdOf(role);
      // A NULL status is read as "0" and so counts as disabled. A role already at 1 is not
      // written.
      if (role.rows[0].at(1).value_or("0") != "1") {
        tx.Exec(kEnableRoleSql, {Arg(now), Arg(roleId)});
        base::global::Log().Info(fmt::format("administrator role {} was disabled and has been enabled", kAdminRoleCode));
      }
    } else {
      roleId = tx.Exec(kInsertRoleSql, {Arg(now), Arg(now), Arg(kAdminRoleCode)}).lastInsertId;
      tx.Exec(kGrantAllResourcesSql, {Arg(roleId), Arg(now)});
      base::global::Log().Info(fmt::format("administrator role {} created with every resource", kAdminRoleCode));
    }

    // Looked up first, so a second run for the same account adds no duplicate link.
    if (tx.Exec(kFindLinkSql, {Arg(accountId), Arg(roleId)}).rows.empty()) {
      tx.Exec(kInsertLinkSql, {Arg(accountId), Arg(roleId), Arg(now)});
    }
  });
  // An Err from the transaction becomes an exception, so the caller gets no password that the
  // database does not hold.
  if (err) throw std::runtime_error("--create-admin failed: " + err.Error());
  return out;
}

int RunCreateAdmin(base::mysql::Pool& db, std::string_view username) {
  AdminAccount admin;
  try {
    admin = CreateOrResetAdmin(db, username);
  } catch (const std::exception& e) {
    base::global::Log().Error(e.what());
    // Whoever ran the command sees why it failed, also when the log goes to a file.
    if (!base::global::Log().WritesToStandardError()) {
      std::fprintf(stderr, "%s\n", e.what());
      std::fflush(stderr);
    }
    return 1;
  }
  base::global::Log().Info(fmt::format("administrator account {} created or reset", admin.Username));
  // The only place the password ever appears.
  std::string text = fmt::format("admin account: {}\npassword: {}\n", admin.Username, admin.Password);
  // Flushed at once, so the text has left the buffer before the exit status is returned.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace server::sys
