#pragma once
// Request bodies of the Redis routes. Their type names prefix the validation messages the
// console shows ("Key: 'Redis.Host' ..."), so they stay as they are.
#include <cstdint>
#include <string>

#include <boost/json/value.hpp>

#include "base/model/describe.hpp"

namespace server::redis {

// The save route's body. Id 0 (or absent) creates a record.
struct Redis {
  std::uint64_t Id = 0;
  std::string Host;
  std::string Password;  // secret: bound, never written to JSON (so never logged)
  int Db = 0;
  std::uint64_t ProjectId = 0;
  std::uint64_t EnvId = 0;
  std::string Project;
  std::string Env;
  bool KeepPassword = false;  // an edit without the password keeps the stored one

  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.fields = {{.field = "Host", .validate = "required"},
                       {.field = "Password", .secret = true},
                       {.field = "ProjectId", .validate = "required"},
                       {.field = "EnvId", .validate = "required"}}};
  }
};
QUILLON_RECORD(Redis, (), (Id, Host, Password, Db, ProjectId, EnvId, Project, Env, KeepPassword))

// The string write's body. `value` must be present; any JSON value but an object or an array
// can be stored (see StoredText for how it becomes text).
struct KeyValue {
  std::string Key;
  boost::json::value Value;
  std::uint64_t Timed = 0;  // seconds of expiry; 0: none

  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.fields = {{.field = "Key", .validate = "required"}}};
  }
};
QUILLON_RECORD(KeyValue, (), (Key, Value, Timed))

}  // namespace server::redis
