#pragma once
// A managed Redis: one logical database (by number) of one Redis server, grouped by project and
// environment. Two records are the same Redis when Host and Db are equal (database 0 included).
#include <cstdint>
#include <string>

#include "base/model/describe.hpp"
#include "base/model/model.hpp"
#include "server/project/project_scope.hpp"

namespace server::redis {

// The project scoping every Redis read and write goes through.
using ProjectScope = ::server::project::ProjectScope;
using Placement = ::server::project::Placement;

// A row of t_redis.
struct RedisRecord : base::model::Model {
  std::string Host;      // host:port, as the client dials it
  std::string Password;  // protected at rest (sealed text, or clear text in rows older than that)
  int Db = 0;
  std::uint64_t ProjectId = 0;
  std::string Project;  // copy of the project's name
  std::uint64_t EnvId = 0;
  std::string Env;  // copy of the environment's name

  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.table = "t_redis",
            .fields = {{.field = "Password", .json = "-", .secret = true},
                       {.field = "ProjectId", .json = "ProjectId"},
                       {.field = "Project", .json = "Project"},
                       {.field = "EnvId", .json = "EnvId"},
                       {.field = "Env", .json = "Env"}}};
  }
};
QUILLON_RECORD(RedisRecord, (base::model::Model), (Host, Password, Db, ProjectId, Project, EnvId, Env))

}  // namespace server::redis
