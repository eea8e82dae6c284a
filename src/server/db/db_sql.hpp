#pragma once
// A saved SQL text of one user for one managed database; the owner is CreatorId, and there is
// one row per owner, database and type.
#include <cstdint>
#include <string>

#include "base/model/describe.hpp"
#include "base/model/model.hpp"

namespace server::db {

struct DbSql : base::model::Model {
  std::uint64_t DbId = 0;
  int Type = 0;  // chosen by the editor; the read route serves type 1
  std::string Sql;

  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.fields = {{.field = "DbId", .json = "db_id"}, {.field = "Type", .json = "type"}, {.field = "Sql", .json = "sql"}}};
  }
};
QUILLON_RECORD(DbSql, (base::model::Model), (DbId, Type, Sql))

}  // namespace server::db
