#pragma once
// Storage of accounts in the console database. Failed statements raise the storage failure; the
// services say what failed in the user's words.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/model/model.hpp"
#include "base/mysql/pool.hpp"
#include "server/sys/account.hpp"
#include "server/sys/rows.hpp"

namespace server::sys {

class AccountStore {
 public:
  // Over the console database, which must outlive the store.
  explicit AccountStore(base::mysql::Pool& db) : db_(db) {}

  // The first account matching the condition's non-empty fields, written into the condition
  // (only the named columns; all when none). False when none matches.
  bool Find(Account& condition, const std::vector<std::string>& cols = {});
  // Accounts whose user name contains `username` (every account when it is empty), paged.
  base::model::PageResult<AccountListRow> Page(const std::string& username, const base::model::PageParam& page,
                                               std::vector<AccountListRow>& list);
  void Insert(Account& account);
  // Writes the non-empty fields.
  void Update(const Account& account);
  // Deletes the account and its role links in one transaction.
  void Delete(std::uint64_t id);
  // Stores a password text the account chose itself and clears MustChangePassword.
  void SetOwnPassword(std::uint64_t id, const std::string& passwordText);
  // Whether the password column holds `length` characters. An older database may still have a
  // column sized for 32 MD5 digits; writing a longer text there would fail or be cut short,
  // losing the password. False (logged) when the width cannot be read.
  bool PasswordColumnFits(std::size_t length);

 private:
  base::mysql::Pool& db_;
};

}  // namespace server::sys
