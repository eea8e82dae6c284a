#pragma once
// Answer shapes of the Redis routes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/model/describe.hpp"
#include "server/redis/redis_instance.hpp"

namespace server::redis {

// One row of the list; never a password.
struct RedisRow {
  std::uint64_t Id = 0;
  std::string Host;
  int Db = 0;
  std::uint64_t ProjectId = 0;
  std::string Project;
  std::string Env;
  std::uint64_t EnvId = 0;
  std::optional<base::model::DateTime> CreateTime;
  std::string Creator;
  std::uint64_t CreatorId = 0;
};
QUILLON_RECORD(RedisRow, (), (Id, Host, Db, ProjectId, Project, Env, EnvId, CreateTime, Creator, CreatorId))

// One page of the scan.
struct KeyPage {
  std::uint64_t Cursor = 0;
  std::vector<KeyInfo> List;  // [] for an empty page
  std::int64_t DbSize = 0;

  static constexpr base::model::RecordTraits QuillonTraits() { return {.fields = {{.field = "List", .json = "keys"}}}; }
};
QUILLON_RECORD(KeyPage, (), (Cursor, List, DbSize))

}  // namespace server::redis
