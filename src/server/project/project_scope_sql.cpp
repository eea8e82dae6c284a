#include "server/project/project_scope_sql.hpp"

#include <string>

#include "server/common/store_failure.hpp"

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

// Runs a statement of the console's own; a failure is no answer ("not found" would hide it), and
// every scope check of the targets has answered it "查询失败".
base::mysql::Result Query(base::mysql::Pool& db, const std::string& sql, const std::vector<base::mysql::Arg>& args) {
  return common::AnswerFailureAs("查询失败", [&] { return db.Exec(sql, args, base::mysql::Mode::Cached); });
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
