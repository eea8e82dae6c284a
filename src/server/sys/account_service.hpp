#pragma once
// The account service: listing, creation, status and deletion of console accounts. Sign-in and
// project members use it too.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/model/error.hpp"
#include "base/model/model.hpp"
#include "server/sys/rows.hpp"
#include "server/sys/account.hpp"
#include "base/ctx/permission.hpp"
#include "base/mysql/pool.hpp"
#include "server/sys/account_codes.hpp"
#include "server/sys/account_repository.hpp"

namespace server::sys::application {

class Account {
 public:
  virtual ~Account() = default;

  // The first account matching the condition's non-empty fields, written into it (only the named
  // columns; all when none). ErrRecordNotFound when none matches.
  virtual base::model::Err GetAccount(domain::entity::Account& condition, const std::vector<std::string>& cols = {}) = 0;
  virtual base::model::PageResult<domain::entity::AccountListRow> GetPageList(
      const domain::entity::Account& condition, const base::model::PageParam& page,
      std::vector<domain::entity::AccountListRow>& list) = 0;
  // A new enabled account whose password is its user name, to be replaced at its first sign-in
  // (MustChangePassword). Raises "该账号用户名已存在".
  virtual void Create(domain::entity::Account& account) = 0;
  // Writes the non-empty fields except the user name, which never changes. An account left
  // disabled loses its sign-in's permission codes at once. Raises "更新账号信息失败".
  virtual void Update(domain::entity::Account& account) = 0;
  // Deletes the account and its role links in one transaction and forgets its permission codes.
  // Raises "删除失败：%s".
  virtual void Delete(std::uint64_t id) = 0;
  // Gives a signed-in account the codes its roles grant now (its roles changed): a removed role's
  // codes are refused from its next request, a new role's pass, with no new sign-in.
  virtual void RefreshCodes(std::uint64_t id) = 0;
  // Stores a new password text the account chose itself (its first one then done with).
  // Raises "修改密码失败".
  virtual void SetOwnPassword(std::uint64_t id, const std::string& passwordText) = 0;
};

// The account service over the console database and the account repository; a disabled or
// deleted account loses its codes in `permissions`. All must outlive it.
std::unique_ptr<Account> NewAccountApp(base::mysql::Pool& db, domain::repository::Account& repo,
                                       base::ctx::PermissionCodeRegistry& permissions, AccountCodes& codes);

}  // namespace server::sys::application

namespace server::sys {
using AccountService = application::Account;
}
