#pragma once
// The Redis service: the registry of managed Redis records and their cached clients.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cache/record_changes.hpp"
#include "base/model/model.hpp"
#include "server/redis/redis_cache.hpp"
#include "server/redis/redis_instance.hpp"
#include "server/redis/reserved_redis.hpp"
#include "server/project/project_scope.hpp"
#include "server/redis/redis.hpp"
#include "server/project/project_repository.hpp"
#include "server/redis/redis_repository.hpp"

namespace base::utils {
class SecretBox;
}

namespace server::devops::application {

class Redis {
 public:
  virtual ~Redis() = default;

  // The records of the scope's projects.
  virtual base::model::PageResult<domain::entity::Redis> GetPageList(const domain::entity::ProjectScope& scope,
                                                                     const domain::entity::Redis& condition,
                                                                     const base::model::PageParam& page,
                                                                     std::vector<domain::entity::Redis>& list,
                                                                     const std::vector<std::string>& order = {}) = 0;
  // Whether the record exists in a project of the scope; true for "project:all" without a query
  // (the record need not exist then).
  virtual bool Visible(std::uint64_t id, const domain::entity::ProjectScope& scope) = 0;
  // Before a save: an edit of a record out of the scope raises "redis信息不存在" (as one of a
  // missing record), a project out of the scope "项目不存在". Nothing for "project:all".
  virtual void CheckSave(const domain::entity::Redis& redis, const domain::entity::ProjectScope& scope) = 0;
  virtual std::optional<domain::entity::Redis> GetById(std::uint64_t id, const std::vector<std::string>& cols = {}) = 0;
  virtual base::model::Err GetRedisBy(domain::entity::Redis& condition, const std::vector<std::string>& cols = {}) = 0;

  // Adds (Id 0) or edits a record after a successful test connection. `redis.Password` is the
  // clear text from the form; empty on an edit keeps the stored password when the host stays the
  // same (a stored password is never sent to another host), and means none otherwise.
  // Raises "Redis连接失败" (the test failed, its cause logged; with the limit of
  // connection_test.hpp), "Redis连接失败: %s" (the stored password cannot be opened), "该库已存在",
  // "redis信息不存在" (an edit of a missing id), kReservedRedisMsg (the record names the Redis of
  // the console's shared state; checked before connecting) and the repository's messages.
  // keepPassword with an empty password keeps the stored one, sealed as it is: the id must name a record
  // ("保留密码时id不能为空", "redis信息不存在") and the host stay as it is ("redis地址已修改,
  // 请重新输入密码") rather than the password being dropped.
  virtual void Save(domain::entity::Redis& redis, bool keepPassword) = 0;
  // Deletes the record and closes its client; a missing id is no failure.
  virtual void Delete(std::uint64_t id) = 0;
  // The cached client of the record, made (and PINGed) on first use. Raises "redis信息不存在"
  // and "redis连接失败: %s" (also for a record naming the shared state's Redis).
  virtual std::shared_ptr<RedisInstance> GetRedisInstance(std::uint64_t id) = 0;
  // The same for a record of the scope; one out of it raises "redis信息不存在".
  virtual std::shared_ptr<RedisInstance> GetRedisInstance(std::uint64_t id,
                                                          const domain::entity::ProjectScope& scope) = 0;
};

// Makes a client for the address, password and database, sends PING and closes it again.
// Raises "Redis连接失败: %s".
void TestRedisConnection(const std::string& host, const std::string& password, int db,
                         const infrastructure::redis::ClientSettings& settings);

// Edits are announced to `changes`, which closes the record's client wherever it is cached. The
// members repository tells the projects of an account's scope on saves. No record may name
// `reserved` (the Redis of the shared state, in cluster mode).
std::unique_ptr<Redis> NewRedisApp(domain::repository::Redis& repo, domain::repository::ProjectMemeber& members,
                                   RedisCache& cache, const base::utils::SecretBox& secrets,
                                   base::cache::RecordChanges& changes,
                                   std::optional<ReservedRedis> reserved = std::nullopt);

// The record kind Redis edits are announced under.
inline constexpr std::string_view kRedisRecords = "redis";

}  // namespace server::devops::application
