#pragma once
// The account service: listing, creation, status and deletion of console accounts. Sign-in and
// project members use it too.
#include <cstdint>
#include <string>
#include <vector>

#include "base/model/error.hpp"
#include "base/model/model.hpp"
#include "server/sys/apis/vo/account_vo.hpp"
#include "server/sys/domain/entity/account.hpp"

namespace server::sys::application {

class Account {
 public:
  virtual ~Account() = default;

  // The first account matching the condition's non-empty fields, written into it (only the named
  // columns; all when none). ErrRecordNotFound when none matches.
  virtual base::model::Err GetAccount(domain::entity::Account& condition, const std::vector<std::string>& cols = {}) = 0;
  virtual base::model::PageResult<apis::vo::AccountManageVO> GetPageList(
      const domain::entity::Account& condition, const base::model::PageParam& page,
      std::vector<apis::vo::AccountManageVO>& list) = 0;
  // A new enabled account whose password is its user name. Raises "该账号用户名已存在".
  virtual void Create(domain::entity::Account& account) = 0;
  // Writes the non-empty fields except the user name, which never changes. An account left
  // disabled loses its sign-in's permission codes at once. Raises "更新账号信息失败".
  virtual void Update(domain::entity::Account& account) = 0;
  // Deletes the account and its role links in one transaction and forgets its permission codes.
  // Raises "删除失败：%s".
  virtual void Delete(std::uint64_t id) = 0;
};

// The process-wide account service.
Account& AccountApp();

}  // namespace server::sys::application
