#pragma once
// A managed database: one MySQL schema on some server, registered with the credentials that
// reach it and grouped by project and environment.
#include <cstdint>
#include <optional>
#include <string>

#include "base/model/describe.hpp"
#include "base/model/model.hpp"
#include "server/project/project_scope.hpp"

namespace server::db {

// The project scope of an account, as the project feature defines it.
using ProjectScope = ::server::project::ProjectScope;
using Placement = ::server::project::Placement;

struct Db : base::model::Model {
  std::string Name;
  std::string Type;  // "mysql" is the only kind that can be connected
  std::string Host;
  int Port = 0;
  std::string Network;   // always "tcp"
  std::string Username;
  std::string Password;  // sealed at rest (legacy rows in the clear); never in JSON
  std::string Database;
  std::uint64_t ProjectId = 0;
  std::string Project;  // a copy of the project's name, taken from the form
  std::uint64_t EnvId = 0;
  std::string Env;

  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.fields = {{.field = "Password", .json = "-", .secret = true},
                       {.field = "ProjectId", .json = "ProjectId"},
                       {.field = "Project", .json = "Project"},
                       {.field = "EnvId", .json = "EnvId"},
                       {.field = "Env", .json = "Env"}}};
  }
};
QUILLON_RECORD(Db, (base::model::Model),
               (Name, Type, Host, Port, Network, Username, Password, Database, ProjectId, Project, EnvId, Env))

// One row of the database list: no password, no network.
struct DbListRow {
  std::uint64_t Id = 0;
  std::string Name;
  std::string Host;
  int Port = 0;
  std::string Type;
  std::string Database;
  std::string Username;
  std::uint64_t ProjectId = 0;
  std::string Project;
  std::string Env;
  std::uint64_t EnvId = 0;
  std::optional<base::model::DateTime> CreateTime;
  std::string Creator;
  std::uint64_t CreatorId = 0;
};
QUILLON_RECORD(DbListRow, (),
               (Id, Name, Host, Port, Type, Database, Username, ProjectId, Project, Env, EnvId, CreateTime, Creator,
                CreatorId))

}  // namespace server::db
