/*
 * Turns an account's resource rows into permission codes and hands the registry a way to recompute
 * them: Refresh passes a callable for each id, which runs Granted, and Granted reads the store and
 * filters the rows through PermissionCodes.
 */
#include "server/sys/account_codes.hpp"

#include "server/common/store_failure.hpp"
#include "server/sys/resource.hpp"

namespace server::sys {

std::vector<std::string> PermissionCodes(const std::vector<AccountResourceRow>& resources) {
  std::vector<std::string> codes;
  for (const auto& r : resources)
    if (r.Type != kResourceMenu) codes.push_back(r.Code);
  return codes;
}

std::vector<std::string> AccountCodes::Granted(std::uint64_t accountId) {
  std::vector<AccountResourceRow> resources;
  common::AnswerFailureWithCause("查询账号资源失败: ", [&] { resources_.OfAccount(accountId, resources); });
  return PermissionCodes(resources);
}

void AccountCodes::Refresh(const std::vector<std::uint64_t>& accountIds) {
  // An exception ends the loop, so the ids after the failing one are not updated in this call.
  for (std::uint64_t id : accountIds)
    permissions_.UpdateCodes(id, base::ctx::PermissionCodeRegistry::CodeSource([this, id] { return Granted(id); }));
}

}  // namespace server::sys
