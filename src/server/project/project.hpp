#pragma once
// A project: groups the managed databases and Redis servers of one line of work.
#include <string>

#include "base/model/describe.hpp"
#include "base/model/model.hpp"

namespace server::project {

struct Project : base::model::Model {
  std::string Name;  // fixed after creation
  std::string Remark;
};
QUILLON_RECORD(Project, (base::model::Model), (Name, Remark))

}  // namespace server::project
