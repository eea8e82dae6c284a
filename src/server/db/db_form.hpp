#pragma once
// Request bodies of the managed database routes.
#include <cstdint>
#include <string>

#include "base/model/describe.hpp"
#include "server/db/db.hpp"

namespace server::db {

// A database record to create (Id absent or 0) or edit. Edits carry the password again, unless
// they say keepPassword.
struct DbForm {
  std::uint64_t Id = 0;
  std::string Name;
  std::string Type;
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  std::string Database;
  std::uint64_t ProjectId = 0;
  std::uint64_t EnvId = 0;
  std::string Project;
  std::string Env;
  bool KeepPassword = false;  // an edit without the password keeps the stored one

  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.fields = {{.field = "Id", .json = "Id"},
                       {.field = "Name", .validate = "required"},
                       {.field = "Type", .validate = "required"},
                       {.field = "Host", .validate = "required"},
                       // A port past 65535 would be cut to 16 bits by the client: another port.
                       {.field = "Port", .validate = "required,min=1,max=65535"},
                       {.field = "Username", .validate = "required"},
                       {.field = "Password", .validate = "required", .secret = true},
                       {.field = "Database", .validate = "required"},
                       {.field = "ProjectId", .validate = "required"},
                       {.field = "EnvId", .validate = "required"}}};
  }
};
QUILLON_RECORD(DbForm, (),
               (Id, Name, Type, Host, Port, Username, Password, Database, ProjectId, EnvId, Project, Env, KeepPassword))

// The record a save writes: the form's fields of the same name (keepPassword is the save's
// choice, no field of the record).
inline Db RecordOf(const DbForm& form) {
  Db db;
  db.Id = form.Id;
  db.Name = form.Name;
  db.Type = form.Type;
  db.Host = form.Host;
  db.Port = form.Port;
  db.Username = form.Username;
  db.Password = form.Password;
  db.Database = form.Database;
  db.ProjectId = form.ProjectId;
  db.EnvId = form.EnvId;
  db.Project = form.Project;
  db.Env = form.Env;
  return db;
}

// A SQL text to keep for the signed-in user. The keys are the field names (matched without
// regard to case).
struct DbSqlSaveForm {
  std::string Sql;
  int Type = 0;

  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.fields = {{.field = "Sql", .json = "Sql", .validate = "required"},
                       {.field = "Type", .json = "Type", .validate = "required"}}};
  }
};
QUILLON_RECORD(DbSqlSaveForm, (), (Sql, Type))

}  // namespace server::db
