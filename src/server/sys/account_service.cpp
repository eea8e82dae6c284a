#include "server/sys/account_service.hpp"

#include "base/biz/errors.hpp"
#include "base/utils/password.hpp"
#include "server/common/store_failure.hpp"

namespace server::sys {

bool AccountService::Find(Account& condition, const std::vector<std::string>& cols) {
  return store_.Find(condition, cols);
}

base::model::PageResult<AccountListRow> AccountService::Page(const std::string& username,
                                                             const base::model::PageParam& page,
                                                             std::vector<AccountListRow>& list) {
  return store_.Page(username, page, list);
}

void AccountService::Create(Account& account) {
  Account existing;
  existing.Username = account.Username;
  if (common::AnswerFailureAs("新增账号信息失败", [&] { return store_.Find(existing, {"id"}); }))
    throw base::biz::ClientError("该账号用户名已存在");
  // The first password is the user name, kept as a salted digest like every other password.
  account.Password = base::utils::HashPassword(account.Username);
  account.Status = kAccountEnabled;
  account.MustChangePassword = true;
  account.Id = 0;  // an insert: the database assigns the id
  common::AnswerFailureAs("新增账号信息失败", [&] { store_.Insert(account); });
}

void AccountService::Update(Account& account) {
  account.Username.clear();
  // A status of 0 is not written, so only another non-zero value disables the account.
  const bool disables = account.Status != 0 && !account.IsEnable();
  // Before the write too: when the codes cannot be removed (a shared registry that is down) the
  // account stays as it was rather than disabled with its sign-in still working.
  if (disables) permissions_.Remove(account.Id);
  common::AnswerFailureAs("更新账号信息失败", [&] { store_.Update(account); });
  // And after it, for a sign-in that saved codes in between.
  if (disables) permissions_.Remove(account.Id);
}

void AccountService::Delete(std::uint64_t id) {
  permissions_.Remove(id);  // before as well as after, as in Update
  common::AnswerFailureWithCause("删除失败：", [&] { store_.Delete(id); });
  permissions_.Remove(id);
}

void AccountService::SetOwnPassword(std::uint64_t id, const std::string& passwordText) {
  common::AnswerFailureAs("修改密码失败", [&] { store_.SetOwnPassword(id, passwordText); });
}

}  // namespace server::sys
