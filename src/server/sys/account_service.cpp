#include "server/sys/account_service.hpp"

#include "base/biz/assert.hpp"
#include "base/ctx/permission.hpp"
#include "base/model/repository.hpp"
#include "base/utils/password.hpp"
#include "server/sys/account_role.hpp"
#include "server/sys/account_repository.hpp"

namespace server::sys::application {

namespace {

using AccountEntity = domain::entity::Account;

constexpr std::string_view kDeleteAccountRolesSql = "DELETE FROM t_sys_account_role WHERE account_id = ?";
// A zero flag is no field value the repository writes, hence a statement of its own.
constexpr std::string_view kSetOwnPasswordSql =
    "UPDATE t_sys_account SET password = ?, must_change_password = 0, update_time = ? WHERE id = ?";

class accountAppImpl final : public application::Account {
 public:
  accountAppImpl(base::mysql::Pool& db, domain::repository::Account& repo, base::ctx::PermissionCodeRegistry& permissions,
                 AccountCodes& codes)
      : db_(db), repo_(repo), permissions_(permissions), codes_(codes) {}

  base::model::Err GetAccount(AccountEntity& condition, const std::vector<std::string>& cols) override {
    return repo_.GetAccount(condition, cols);
  }

  base::model::PageResult<domain::entity::AccountListRow> GetPageList(const AccountEntity& condition,
                                                                 const base::model::PageParam& page,
                                                                 std::vector<domain::entity::AccountListRow>& list) override {
    return repo_.GetPageList(condition, page, list);
  }

  void Create(AccountEntity& account) override {
    AccountEntity existing;
    existing.Username = account.Username;
    base::biz::IsTrue(static_cast<bool>(repo_.GetAccount(existing, {"id"})), "该账号用户名已存在");
    // The first password is the user name, kept as a salted digest like every other password.
    account.Password = base::utils::HashPassword(account.Username);
    account.Status = domain::entity::kAccountEnabled;
    account.MustChangePassword = true;
    account.Id = 0;  // an insert: the database assigns the id
    repo_.Insert(account);
  }

  void Update(AccountEntity& account) override {
    account.Username.clear();
    // A status of 0 is not written, so only another non-zero value disables the account.
    const bool disables = account.Status != 0 && !account.IsEnable();
    // Before the write too: when the codes cannot be removed (a shared registry that is down) the
    // account stays as it was rather than disabled with its sign-in still working.
    if (disables) permissions_.Remove(account.Id);
    repo_.Update(account);
    // And after it, for a sign-in that saved codes in between.
    if (disables) permissions_.Remove(account.Id);
  }

  void Delete(std::uint64_t id) override {
    permissions_.Remove(id);  // before as well as after, as in Update
    base::model::Err err = base::model::Tx(db_, 
        [&](base::model::TxHandle& tx) { return base::model::DeleteById(tx, AccountEntity{}, id); },
        [&](base::model::TxHandle& tx) -> base::model::Err {
          tx.Exec(kDeleteAccountRolesSql, {base::mysql::Arg(id)});
          return {};
        });
    base::biz::ErrIsNilAppendErr(err, "删除失败：%s");
    permissions_.Remove(id);
  }

  void RefreshCodes(std::uint64_t id) override { codes_.Refresh({id}); }

  void SetOwnPassword(std::uint64_t id, const std::string& passwordText) override {
    try {
      db_.Exec(kSetOwnPasswordSql, {base::mysql::Arg(passwordText), base::mysql::Arg(base::model::DateTime::Now()),
                                    base::mysql::Arg(id)});
    } catch (const std::exception& e) {
      base::biz::ErrIsNil(base::model::Err::New(e.what()), "修改密码失败");
    }
  }

 private:
  base::mysql::Pool& db_;
  domain::repository::Account& repo_;
  base::ctx::PermissionCodeRegistry& permissions_;
  AccountCodes& codes_;
};

}  // namespace

std::unique_ptr<Account> NewAccountApp(base::mysql::Pool& db, domain::repository::Account& repo,
                                       base::ctx::PermissionCodeRegistry& permissions, AccountCodes& codes) {
  return std::make_unique<accountAppImpl>(db, repo, permissions, codes);
}

}  // namespace server::sys::application
