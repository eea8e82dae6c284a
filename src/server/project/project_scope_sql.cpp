#include "server/project/project_scope_sql.hpp"

#include <string>

#include "base/model/error.hpp"
#include "base/mysql/error.hpp"

namespace server::project {

namespace {

constexpr std::string_view kMemberProjects =
    "SELECT `pm`.`project_id` FROM `t_project_member` `pm` WHERE `pm`.`account_id` = ?";
constexpr std::string_view kIsMemberSql =
    "SELECT 1 FROM `t_project_member` WHERE `project_id` = ? AND `account_id` = ? LIMIT 1";

// "column IN (the account's projects)", with "column = 0 OR" in front when a record without a
// project is everyone's. One placeholder: the account id.
std::string CoveredSql(std::string_view column, NoProject rule) {
  std::string in = std::string(column) + " IN (" + std::string(kMemberProjects) + ")";
  if (rule == NoProject::AllOnly) return in;
  return "(" + std::string(column) + " = 0 OR " + in + ")";
}

// Runs a statement of the console's own. A failure is no answer ("not found" would hide it): it
// is raised as the storage error, which the request layer answers "查询失败".
base::mysql::Result Query(base::mysql::Pool& db, const std::string& sql, const std::vector<base::mysql::Arg>& args) {
  try {
    return db.Exec(sql, args, base::mysql::Mode::Cached);
  } catch (const base::mysql::Error& e) {
    throw base::model::StoreError(base::model::Err::New(e.what(), e.Code()));
  } catch (const base::model::StoreError&) {
    throw;
  } catch (const std::exception& e) {
    throw base::model::StoreError(base::model::Err::New(e.what()));
  }
}

}  // namespace

base::model::Clause CoveredBy(const ProjectScope& scope, std::string_view column, NoProject rule) {
  if (scope.all) return {};
  return {CoveredSql(column, rule), {scope.accountId}};
}

std::optional<Placement> PlacementIn(base::mysql::Pool& db, std::string_view table, std::uint64_t id,
                                                     const ProjectScope& scope, NoProject rule) {
  const std::string quoted = base::mysql::QuoteIdent(table);
  std::vector<base::mysql::Arg> args;
  std::string covered = "1";
  if (!scope.all) {
    covered = CoveredSql(quoted + ".`project_id`", rule);
    args.emplace_back(scope.accountId);
  }
  args.emplace_back(id);
  const base::mysql::Result r =
      Query(db, "SELECT `project_id`, " + covered + " FROM " + quoted + " WHERE `id` = ?", args);
  if (r.rows.empty()) return std::nullopt;
  Placement p;
  p.projectId = std::stoull(r.rows[0].at(0).value_or("0"));
  p.covered = r.rows[0].at(1).value_or("0") == "1";
  return p;
}

bool IsMember(base::mysql::Pool& db, std::uint64_t projectId, std::uint64_t accountId) {
  return !Query(db, std::string(kIsMemberSql), {projectId, accountId}).rows.empty();
}

}  // namespace server::project
