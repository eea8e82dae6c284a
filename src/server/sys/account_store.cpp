#include "server/sys/account_store.hpp"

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
  explicit accountRepo(base::mysql::Pool& db) : db_(db) {}
  base::model::Err GetAccount(AccountEntity& condition, const std::vector<std::string>& cols) override {
    return base::model::GetBy(db_, condition, cols);
  }

  base::model::PageResult<domain::entity::AccountListRow> GetPageList(
      const AccountEntity& condition, const base::model::PageParam& page,
      std::vector<domain::entity::AccountListRow>& list) override {
    if (condition.Username.empty()) return base::model::GetPageBySql(db_, kAccountListSql, page, list);
    return base::model::GetPageBySql(db_, kAccountListByNameSql, page, list, "%" + condition.Username + "%");
  }

  void Insert(AccountEntity& account) override {
    base::biz::ErrIsNil(base::model::Insert(db_, account), "新增账号信息失败");
  }

  void Update(AccountEntity& account) override {
    base::biz::ErrIsNil(base::model::UpdateById(db_, account), "更新账号信息失败");
  }
 private:
  base::mysql::Pool& db_;
};

}  // namespace

std::unique_ptr<domain::repository::Account> NewAccountRepo(base::mysql::Pool& db) { return std::make_unique<accountRepo>(db); }

}  // namespace server::sys::infrastructure::persistence
