#pragma once
// An account's membership of a project; an account is a member of a project at most once.
#include <cstdint>
#include <string>

#include "base/model/describe.hpp"
#include "base/model/model.hpp"

namespace server::project {

struct ProjectMember : base::model::Model {
  std::uint64_t AccountId = 0;
  std::string Username;  // the account's user name, copied when the member is added
  std::uint64_t ProjectId = 0;
};
QUILLON_RECORD(ProjectMember, (base::model::Model), (AccountId, Username, ProjectId))

}  // namespace server::project
