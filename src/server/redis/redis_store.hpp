#pragma once
// The managed Redis records (t_redis) in the console database. Failures of the console database
// are raised as storage errors (base::mysql::Error); what they mean to the user is the service's
// to say.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/model/model.hpp"
#include "base/mysql/pool.hpp"
#include "server/redis/redis.hpp"

namespace server::redis {

class RedisStore {
 public:
  // Each record's id and a digest of what its client is made from: a changed digest means a
  // cached client is stale (base::cache::RecordChanges runs it).
  static constexpr std::string_view kVersionsSql =
      "SELECT id, MD5(CONCAT_WS(CHAR(31), host, password, db, update_time)) FROM t_redis";

  explicit RedisStore(base::mysql::Pool& db) : db_(db) {}

  // Rows of the scope matching the condition's non-empty fields, paged, newest first. A failed
  // page raises as base::model::GetPage does.
  base::model::PageResult<RedisRecord> List(const ProjectScope& scope, const RedisRecord& condition,
                                            const base::model::PageParam& page, std::vector<RedisRecord>& list);
  // The record with that id, or nothing.
  std::optional<RedisRecord> ById(std::uint64_t id);
  // The record's project and whether the scope covers it, or nothing when there is no record.
  std::optional<Placement> PlacementOf(std::uint64_t id, const ProjectScope& scope);
  // Whether the account is a member of the project.
  bool IsMember(std::uint64_t projectId, std::uint64_t accountId);
  // The first record with exactly this host and database number (0 is a number like any other).
  std::optional<RedisRecord> ByIdentity(const std::string& host, int db);
  // Writes a new record (its id written back). False when the unique key refused it: another
  // record names the same host and database.
  [[nodiscard]] bool Insert(RedisRecord& redis);
  // Writes the non-empty fields, and always the database number and the password (so 0 and an
  // empty password can be stored). False when the unique key refused it.
  [[nodiscard]] bool Update(const RedisRecord& redis);
  void Delete(std::uint64_t id);

 private:
  base::mysql::Pool& db_;
};

}  // namespace server::redis
