#pragma once
// The account service: listing, creation, status and deletion of console accounts. Sign-in and
// project members use it too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ctx/permission.hpp"
#include "base/model/model.hpp"
#include "server/sys/account.hpp"
#include "server/sys/account_store.hpp"
#include "server/sys/rows.hpp"

namespace server::sys {

class AccountService {
 public:
  // A disabled or deleted account loses its codes in `permissions`. Both must outlive it.
  AccountService(AccountStore& store, base::ctx::PermissionCodeRegistry& permissions)
      : store_(store), permissions_(permissions) {}

  // The first account matching the condition's non-empty fields, written into it (only the named
  // columns; all when none). False when none matches; a storage failure raises.
  bool Find(Account& condition, const std::vector<std::string>& cols = {});
  // Accounts whose user name contains `username` (all when it is empty), paged.
  base::model::PageResult<AccountListRow> Page(const std::string& username, const base::model::PageParam& page,
                                               std::vector<AccountListRow>& list);
  // A new enabled account whose password is its user name, to be replaced at its first sign-in
  // (MustChangePassword). Raises "该账号用户名已存在".
  void Create(Account& account);
  // Writes the non-empty fields except the user name, which never changes. An account left
  // disabled loses its sign-in's permission codes at once. Raises "更新账号信息失败".
  void Update(Account& account);
  // Deletes the account and its role links in one transaction and forgets its permission codes.
  // Raises "删除失败：<cause>".
  void Delete(std::uint64_t id);
  // Stores a new password text the account chose itself (its first one then done with).
  // Raises "修改密码失败".
  void SetOwnPassword(std::uint64_t id, const std::string& passwordText);
  // Whether a password text of `length` characters fits the stored column.
  bool PasswordColumnFits(std::size_t length) { return store_.PasswordColumnFits(length); }

 private:
  AccountStore& store_;
  base::ctx::PermissionCodeRegistry& permissions_;
};

}  // namespace server::sys
