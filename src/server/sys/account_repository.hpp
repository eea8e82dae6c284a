#pragma once
// Storage of accounts.
#include <string>
#include <vector>

#include "base/model/error.hpp"
#include "base/model/model.hpp"
#include "server/sys/rows.hpp"
#include "server/sys/account.hpp"

namespace server::sys::domain::repository {

class Account {
 public:
  virtual ~Account() = default;

  // The first row matching the condition's non-empty fields, written into the condition (only
  // the named columns; all when none). ErrRecordNotFound when no row matches.
  virtual base::model::Err GetAccount(entity::Account& condition, const std::vector<std::string>& cols = {}) = 0;
  // Accounts whose user name contains the condition's user name (every account when it is
  // empty), paged.
  virtual base::model::PageResult<entity::AccountListRow> GetPageList(
      const entity::Account& condition, const base::model::PageParam& page,
      std::vector<entity::AccountListRow>& list) = 0;
  // Raises "新增账号信息失败".
  virtual void Insert(entity::Account& account) = 0;
  // Writes the non-empty fields; raises "更新账号信息失败".
  virtual void Update(entity::Account& account) = 0;
};

}  // namespace server::sys::domain::repository
