/*
 * Reads and writes resource rows through the generic model helpers, with hand-written SQL where
 * roles and accounts are involved. Two queries walk the role links in opposite directions: from an
 * account to its enabled resources, and from a resource to the accounts it reaches. Failures
 * reported by the model helpers are raised through RaiseIfFailed.
 */
#include "server/sys/resource_store.hpp"

#include <string_view>

#include "base/model/repository.hpp"
#include "server/common/store_failure.hpp"
#include "server/sys/sql_ids.hpp"

namespace server::sys {

namespace {

// Every enabled resource linked to an enabled role of the account (the one bound parameter) or
// to any enabled common role, once each, by parent then weight.
constexpr std::string_view kAccountResourcesSql =
    "SELECT m.id, m.pid, m.weight, m.name, m.code, m.meta, m.type, m.status "
    "FROM t_sys_resource m "
    "WHERE m.STATUS = 1 AND m.id IN ( "
    "SELECT DISTINCT ( rmb.resource_id ) FROM t_sys_account_role p "
    "JOIN t_sys_role r ON p.role_Id = r.id AND p.account_id = ? AND r.STATUS = 1 "
    "JOIN t_sys_role_resource rmb ON rmb.role_id = r.id "
    "UNION "
    "SELECT r.id FROM t_sys_resource r "
    "JOIN t_sys_role_resource rr ON r.id = rr.resource_id "
    "JOIN t_sys_role ro ON rr.role_id = ro.id AND ro.status = 1 AND ro.code LIKE 'COMMON%' "
    ") ORDER BY m.pid ASC, m.weight ASC";

constexpr std::string_view kDeleteResourceLinksSql = "DELETE FROM t_sys_role_resource WHERE resource_id = ?";

// The EXISTS part does not refer to `a`, so one link to a COMMON role selects every account;
// otherwise only accounts holding a linked role match. Role status is not tested, so accounts
// whose linked role is disabled are listed as well.
constexpr std::string_view kResourceHoldersSql =
    "SELECT a.id FROM t_sys_account a "
    "WHERE EXISTS (SELECT 1 FROM t_sys_role_resource rr JOIN t_sys_role r ON r.id = rr.role_id "
    "              WHERE rr.resource_id = ? AND r.code LIKE 'COMMON%') "
    "OR a.id IN (SELECT ar.account_id FROM t_sys_account_role ar "
    "            JOIN t_sys_role_resource rr ON rr.role_id = ar.role_id WHERE rr.resource_id = ?)";

}  // namespace

// An empty Resource as the condition filters nothing, so disabled resources are listed too.
void ResourceStore::All(std::vector<ResourceRow>& list) { base::model::ListByOrder(db_, Resource{}, list, {"weight asc"}); }

bool ResourceStore::HasChildren(std::uint64_t id) {
  Resource children;
  // Zero counts as an unset field, so id 0 gives the same empty condition as All and the answer is
  // true once the table has a row.
  children.Pid = static_cast<std::int64_t>(id);
  std::vector<Resource> list;
  base::model::ListByOrder(db_, children, list, {"id"});
  return !list.empty();
}

std::optional<Resource> ResourceStore::ById(std::uint64_t id, const std::vector<std::string>& cols) {
  Resource r;
  const base::model::Err err = base::model::GetById(db_, r, id, cols);
  // Only a missing row becomes an empty result; other errors are raised, so a failed read is not
  // taken for an absent resource.
  if (err == base::model::ErrRecordNotFound) return std::nullopt;
  common::RaiseIfFailed(err);
  return r;
}

std::int64_t ResourceStore::CountWithCode(const std::string& code) {
  Resource byCode;
  byCode.Code = code;
  return base::model::CountBy(db_, byCode);
}

void ResourceStore::Insert(Resource& resource) { common::RaiseIfFailed(base::model::Insert(db_, resource)); }

void ResourceStore::Update(const Resource& resource) { common::RaiseIfFailed(base::model::UpdateById(db_, resource)); }

// The links are removed only after the row's deletion has succeeded. HoldersOf finds accounts
// through these links, so it has to be asked before this call, as ResourceService::Delete does.
void ResourceStore::Delete(std::uint64_t id) {
  common::RaiseIfFailed(base::model::DeleteById(db_, Resource{}, id));
  db_.Exec(kDeleteResourceLinksSql, {base::mysql::Arg(id)});
}

// The parameter restricts only the first half of the UNION, so an account without roles still gets
// what the enabled COMMON roles grant. Both overloads run this same query and differ in the row
// type filled.
void ResourceStore::OfAccount(std::uint64_t accountId, std::vector<AccountResourceRow>& list) {
  common::RaiseIfFailed(base::model::GetListBySql2Model(db_, kAccountResourcesSql, list, accountId));
}

void ResourceStore::OfAccount(std::uint64_t accountId, std::vector<ResourceRow>& list) {
  common::RaiseIfFailed(base::model::GetListBySql2Model(db_, kAccountResourcesSql, list, accountId));
}

std::vector<std::uint64_t> ResourceStore::HoldersOf(std::uint64_t resourceId) {
  // The id is bound twice, once for each placeholder: the COMMON test and the role membership
  // test.
  return IdColumn(db_.Exec(kResourceHoldersSql, {base::mysql::Arg(resourceId), base::mysql::Arg(resourceId)}));
}

}  // namespace server::sys
