#include "server/sys/infrastructure/persistence/account_repo.hpp"

#include <string>
#include <string_view>

#include "base/biz/assert.hpp"
#include "base/model/repository.hpp"

namespace server::sys::infrastructure::persistence {

namespace {

using AccountEntity = domain::entity::Account;

// The account list. The user-name filter travels as a bound LIKE pattern, so quotes in it are
// plain text; "%" and "_" in it still act as wildcards.
constexpr std::string_view kAccountListSql = "SELECT * FROM t_sys_account ";
constexpr std::string_view kAccountListByNameSql = "SELECT * FROM t_sys_account WHERE username LIKE ?";

class accountRepo final : public domain::repository::Account {
 public:
  base::model::Err GetAccount(AccountEntity& condition, const std::vector<std::string>& cols) override {
    return base::model::GetBy(condition, cols);
  }

  base::model::PageResult<apis::vo::AccountManageVO> GetPageList(
      const AccountEntity& condition, const base::model::PageParam& page,
      std::vector<apis::vo::AccountManageVO>& list) override {
    if (condition.Username.empty()) return base::model::GetPageBySql(kAccountListSql, page, list);
    return base::model::GetPageBySql(kAccountListByNameSql, page, list, "%" + condition.Username + "%");
  }

  void Insert(AccountEntity& account) override {
    base::biz::ErrIsNil(base::model::Insert(account), "新增账号信息失败");
  }

  void Update(AccountEntity& account) override {
    base::biz::ErrIsNil(base::model::UpdateById(account), "更新账号信息失败");
  }
};

}  // namespace

domain::repository::Account& AccountDao() {
  static accountRepo repo;
  return repo;
}

}  // namespace server::sys::infrastructure::persistence
