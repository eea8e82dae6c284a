#pragma once
// The project scope of an account as SQL, for the stores of project-bound records. A scope
// narrower than all is the account's rows of t_project_member, read inside the statement that
// needs it (a subquery on the indexed account_id), so scoping adds no round trip to a list and
// one indexed lookup to a record.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/model/repository.hpp"
#include "base/mysql/pool.hpp"
#include "server/project/project_scope.hpp"

namespace server::project {

// Whether a record without a project (project_id 0) is inside every scope (machines) or inside
// none but all (databases, Redis servers: they always name a project).
enum class NoProject { Everyone, AllOnly };

// The rows of the scope: `column` (qualified, "`t_db`.`project_id`") one of the account's
// projects. Empty for all.
base::model::Clause CoveredBy(const ProjectScope& scope, std::string_view column, NoProject rule);

// The project of the row `id` of `table` (which has an id and a project_id column) and whether the
// scope covers it; nothing when there is no such row. A failed query raises base::model::StoreError.
std::optional<Placement> PlacementIn(base::mysql::Pool& db, std::string_view table, std::uint64_t id,
                                                     const ProjectScope& scope, NoProject rule);

// Whether the account is a member of the project (one lookup on the project/account key). A
// failed query raises base::model::StoreError.
bool IsMember(base::mysql::Pool& db, std::uint64_t projectId, std::uint64_t accountId);

}  // namespace server::project
