#pragma once
// The Redis service: the registry of managed Redis records, their cached clients, and every
// command the key routes send to a record's server.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/cache/record_changes.hpp"
#include "base/model/model.hpp"
#include "server/redis/redis.hpp"
#include "server/redis/redis_answers.hpp"
#include "server/redis/redis_cache.hpp"
#include "server/redis/redis_instance.hpp"
#include "server/redis/redis_store.hpp"
#include "server/redis/reserved_redis.hpp"

namespace base::utils {
class SecretBox;
}

namespace server::redis {

// The record kind Redis edits are announced under.
inline constexpr std::string_view kRedisRecords = "redis";

class RedisService {
 public:
  // Edits are announced to `changes`, which closes the record's client wherever it is cached.
  // No record may name `reserved` (the Redis of the shared state, in cluster mode).
  RedisService(RedisStore& store, RedisCache& cache, const base::utils::SecretBox& secrets,
               base::cache::RecordChanges& changes, std::optional<ReservedRedis> reserved = std::nullopt);

  // ---- the registry

  // The records of the scope's projects matching the condition's non-empty fields, newest first.
  // The condition's password is ignored: filtering by it would let anyone test guesses against
  // rows stored in the clear.
  base::model::PageResult<RedisRecord> List(const ProjectScope& scope, RedisRecord condition,
                                            const base::model::PageParam& page);
  // Whether the record exists in a project of the scope; true for "project:all" without a query
  // (the record need not exist then).
  bool Visible(std::uint64_t id, const ProjectScope& scope);

  // Adds (Id 0) or edits a record after a successful test connection. `redis.Password` is the
  // clear text from the form; empty on an edit keeps the stored password when the host stays the
  // same (a stored password is never sent to another host), and means none otherwise.
  // Fails with "Redis连接失败" (the test failed, its cause logged; with the limit of
  // connection_test.hpp), "Redis连接失败: %s" (the stored password cannot be opened), "该库已存在",
  // "redis信息不存在" (an edit of a missing id), kReservedRedisMsg (the record names the Redis of
  // the console's shared state; checked before connecting), "查询redis信息失败", "新增失败: %s"
  // and "更新失败: %s" (the console database failed).
  // keepPassword with an empty password keeps the stored one, sealed as it is: the id must name a
  // record ("保留密码时id不能为空", "redis信息不存在") and the host stay as it is ("redis地址已修改,
  // 请重新输入密码") rather than the password being dropped.
  void Save(RedisRecord& redis, bool keepPassword);
  // The same for an account of the scope, checked first: an edit of a record out of the scope
  // fails as one of a missing record ("redis信息不存在"), a project out of the scope with
  // "项目不存在". Nothing is checked for "project:all".
  void Save(RedisRecord& redis, bool keepPassword, const ProjectScope& scope);
  // Deletes the record and closes its client; a missing id is no failure. "删除失败: %s" when the
  // console database fails.
  void Delete(std::uint64_t id);
  // The same for a record of the scope; one out of it is left as a missing one is: unchanged.
  void Delete(std::uint64_t id, const ProjectScope& scope);

  // ---- the record's server

  // The cached client of the record, made (and PINGed) on first use. Fails with "redis信息不存在"
  // and "redis连接失败: %s" (also for a record naming the shared state's Redis).
  std::shared_ptr<RedisInstance> Instance(std::uint64_t id);
  // The same for a record of the scope; one out of it fails with "redis信息不存在".
  std::shared_ptr<RedisInstance> Instance(std::uint64_t id, const ProjectScope& scope);

  // Every key route first obtains the record's client as Instance(id, scope) does.
  // INFO by section; a failing INFO answers no sections.
  boost::json::object Info(std::uint64_t id, const ProjectScope& scope);
  // One page of the cursor scan with each key's type and time to live (one script exchange) and
  // the database's size (0 when DBSIZE fails). "scan失败: %s"; a failing script (a server that
  // refuses scripts) goes up as the client's error.
  KeyPage Scan(std::uint64_t id, const ProjectScope& scope, std::uint64_t cursor, std::string_view match,
               std::int64_t count);
  // "删除key失败: %s": a failed delete must not answer success, the key would silently stay.
  void DeleteKey(std::uint64_t id, const ProjectScope& scope, const std::string& key);
  // "获取字符串值失败: %s" (a missing key too).
  std::string StringValue(std::uint64_t id, const ProjectScope& scope, const std::string& key);
  // SET of the value's text (StoredText), with an expiry of `seconds` unless 0; the server's
  // status. "保存字符串值失败: %s" (an object or an array as well).
  std::string SetStringValue(std::uint64_t id, const ProjectScope& scope, const std::string& key,
                             const boost::json::value& value, std::uint64_t seconds);
  // "获取hash值失败: %s".
  std::vector<std::pair<std::string, std::string>> HashValue(std::uint64_t id, const ProjectScope& scope,
                                                             const std::string& key);
  // "获取set值失败: %s".
  std::vector<std::string> SetMembers(std::uint64_t id, const ProjectScope& scope, const std::string& key);

 private:
  void Check(const RedisRecord& redis, const ProjectScope& scope);
  void Announce(std::uint64_t id) { changes_.Changed(kRedisRecords, id); }
  bool Reserved(const std::string& host, int db) const;
  std::shared_ptr<RedisInstance> Build(std::uint64_t id);

  RedisStore& store_;
  RedisCache& cache_;
  const base::utils::SecretBox& secrets_;
  base::cache::RecordChanges& changes_;
  const std::optional<ReservedRedis> reserved_;
};

// Makes a client for the address, password and database, sends PING and closes it again.
// Fails with "Redis连接失败: %s".
void TestRedisConnection(const std::string& host, const std::string& password, int db,
                         const rds::ClientSettings& settings);

// A JSON value as the text SET stores: texts unchanged (their UTF-8 bytes), numbers in their
// shortest plain decimal form, true/false as 1/0, null as "". Objects and arrays have no text.
std::optional<std::string> StoredText(const boost::json::value& v);

// The sample schema of the test route (JSON Schema draft 4).
extern const std::string_view kSampleProductSchema;
// The test route's check of a body against kSampleProductSchema: fails with the violations (or
// why the check cannot run) as ValidJsonString says them.
void CheckSampleProduct(std::string_view json);

}  // namespace server::redis
