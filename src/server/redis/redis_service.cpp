#include "server/redis/redis_service.hpp"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "base/biz/errors.hpp"
#include "base/global/global.hpp"
#include "base/mysql/error.hpp"
#include "base/utils/secret.hpp"
#include "server/common/connection_test.hpp"
#include "server/common/kept_password.hpp"
#include "server/redis/valid_json.hpp"

namespace server::redis {

namespace {

using ::server::common::kKeepPasswordNeedsId;
using ::server::common::KeptSealed;
using ::server::common::SharedConnectionTests;

// What the console database and the secret box raise.
using StoreFailure = base::mysql::Error;
using SecretFailure = base::utils::SecretError;

constexpr std::string_view kNoRecord = "redis信息不存在";
constexpr std::string_view kRedisExists = "该库已存在";

// A client for the record's settings; a malformed address is a failure to connect.
std::unique_ptr<rds::Client> MakeClient(const std::string& host, const std::string& password, int db,
                                        const rds::ClientSettings& settings) {
  return std::make_unique<rds::Client>(rds::ParseAddress(host, password, db), settings);
}

// Runs `call`; its failure E (of the Redis client, the console database, the secret box) is
// answered as `what` and the failure's text.
template <class E, class F>
auto Saying(std::string_view what, F&& call) {
  try {
    return call();
  } catch (const E& e) {
    throw base::biz::Unavailable(fmt::format("{}: {}", what, e.what()));
  }
}

template <class F>
auto Command(std::string_view what, F&& call) {
  return Saying<rds::Error>(what, std::forward<F>(call));
}

// A read of the console database; its failure is no missing record.
template <class F>
auto Read(F&& call) {
  try {
    return call();
  } catch (const StoreFailure& e) {
    base::global::Log().Error(fmt::format("查询redis信息失败: {}", e.what()));
    throw base::biz::Unavailable("查询redis信息失败");
  }
}

}  // namespace

const std::string_view kSampleProductSchema = R"({
  "$schema": "http://json-schema.org/draft-04/schema#",
  "title": "Product",
  "description": "A product from Acme's catalog",
  "type": "object",
  "properties": {
    "id": {
      "description": "The unique identifier for a product",
      "type": "integer"
    },
    "name": {
      "description": "Name of the product",
      "type": "string"
    },
    "price": {
      "type": "number",
      "minimum": 0,
      "exclusiveMinimum": true
    }
  },
  "required": ["id", "name", "price"]
})";

RedisService::RedisService(RedisStore& store, RedisCache& cache, const base::utils::SecretBox& secrets,
                           base::cache::RecordChanges& changes, std::optional<ReservedRedis> reserved)
    : store_(store), cache_(cache), secrets_(secrets), changes_(changes), reserved_(std::move(reserved)) {}

// ------------------------------------------------------------------------------- registry

base::model::PageResult<RedisRecord> RedisService::List(const ProjectScope& scope, RedisRecord condition,
                                                        const base::model::PageParam& page) {
  condition.Password.clear();
  std::vector<RedisRecord> rows;
  return store_.List(scope, condition, page, rows);
}

bool RedisService::Visible(std::uint64_t id, const ProjectScope& scope) {
  if (scope.all) return true;
  auto placed = store_.PlacementOf(id, scope);
  return placed && placed->covered;
}

void RedisService::Check(const RedisRecord& redis, const ProjectScope& scope) {
  if (scope.all) return;
  if (redis.Id != 0) {
    auto placed = store_.PlacementOf(redis.Id, scope);
    if (!placed || !placed->covered) throw base::biz::NotFound(std::string(kNoRecord));
    if (placed->projectId == redis.ProjectId) return;
  }
  if (redis.ProjectId == 0 || !store_.IsMember(redis.ProjectId, scope.accountId))
    throw base::biz::NotFound("项目不存在");
}

void RedisService::Save(RedisRecord& redis, bool keepPassword, const ProjectScope& scope) {
  Check(redis, scope);
  Save(redis, keepPassword);
}

void RedisService::Save(RedisRecord& redis, bool keepPassword) {
  if (keepPassword && redis.Id == 0) throw base::biz::ClientError(std::string(kKeepPasswordNeedsId));
  std::string password = redis.Password;
  std::optional<RedisRecord> stored;
  const bool kept = keepPassword && password.empty();  // the stored text goes back as it is
  if (redis.Id != 0) {
    stored = Read([&] { return store_.ById(redis.Id); });
    // Updating a missing row would change nothing and still answer success.
    if (!stored) throw base::biz::NotFound(std::string(kNoRecord));
    if (kept && stored->Host != redis.Host) throw base::biz::ClientError("redis地址已修改, 请重新输入密码");
    // The stored password only ever goes to the host it was given for: an edit that moves the
    // record elsewhere must name the password again.
    if (password.empty() && stored->Host == redis.Host)
      password = Saying<SecretFailure>("Redis连接失败", [&] { return secrets_.Open(stored->Password); });
  }

  // Before anything connects to it.
  if (Reserved(redis.Host, redis.Db)) throw base::biz::ClientError(kReservedRedisMsg);
  SharedConnectionTests().Run(redis.ModifierId, "Redis连接失败", fmt::format("Redis {} db {}", redis.Host, redis.Db),
                              [&] { TestRedisConnection(redis.Host, password, redis.Db, cache_.Settings()); });

  std::optional<RedisRecord> same = Read([&] { return store_.ByIdentity(redis.Host, redis.Db); });
  redis.Password = kept ? KeptSealed(secrets_, stored->Password)
                   : password.empty() ? std::string()
                                      : secrets_.Seal(password);
  // A write refused by the unique key lost a race with a simultaneous save of the same server
  // and database: the answer the check before it gives.
  if (redis.Id != 0) {
    if (same && same->Id != redis.Id) throw base::biz::ClientError(std::string(kRedisExists));
    if (!Saying<StoreFailure>("更新失败", [&] { return store_.Update(redis); }))
      throw base::biz::ClientError(std::string(kRedisExists));
    // After the write: a request that read the old row meanwhile builds a client the cache
    // will not keep.
    Announce(redis.Id);
  } else {
    if (same) throw base::biz::ClientError(std::string(kRedisExists));
    if (!Saying<StoreFailure>("新增失败", [&] { return store_.Insert(redis); }))
      throw base::biz::ClientError(std::string(kRedisExists));
  }
}

void RedisService::Delete(std::uint64_t id) {
  Saying<StoreFailure>("删除失败", [&] { store_.Delete(id); });
  Announce(id);
}

void RedisService::Delete(std::uint64_t id, const ProjectScope& scope) {
  if (Visible(id, scope)) Delete(id);
}

// Whether the address names the shared state's Redis; a malformed one is left to the
// connection's own answer.
bool RedisService::Reserved(const std::string& host, int db) const {
  if (!reserved_) return false;
  try {
    return SameRedis(rds::ParseAddress(host, {}, db), *reserved_);
  } catch (const rds::Error&) {
    return false;
  }
}

// ------------------------------------------------------------------------------- clients

std::shared_ptr<RedisInstance> RedisService::Instance(std::uint64_t id) {
  if (id == 0) return Build(id);  // no record has id 0: answers "redis信息不存在", never cached
  return cache_.Get(id, [this, id] { return Build(id); });
}

std::shared_ptr<RedisInstance> RedisService::Instance(std::uint64_t id, const ProjectScope& scope) {
  if (!Visible(id, scope)) throw base::biz::NotFound(std::string(kNoRecord));
  return Instance(id);
}

std::shared_ptr<RedisInstance> RedisService::Build(std::uint64_t id) {
  std::optional<RedisRecord> row = Read([&] { return store_.ById(id); });
  if (!row) throw base::biz::NotFound(std::string(kNoRecord));
  // A record made before such records were refused is never used either.
  if (Reserved(row->Host, row->Db)) throw base::biz::ClientError("redis连接失败: 该库为集群共享状态所用");
  const std::string password = Saying<SecretFailure>("redis连接失败", [&] { return secrets_.Open(row->Password); });
  // A client that fails its PING closes as it goes out of scope.
  auto cli = Command("redis连接失败", [&] {
    auto made = MakeClient(row->Host, password, row->Db, cache_.Settings());
    made->Ping();
    return made;
  });
  return std::make_shared<RedisInstance>(row->Id, std::move(cli));
}

void TestRedisConnection(const std::string& host, const std::string& password, int db,
                         const rds::ClientSettings& settings) {
  Command("Redis连接失败", [&] { MakeClient(host, password, db, settings)->Ping(); });
}

// ------------------------------------------------------------------------------------ keys

boost::json::object RedisService::Info(std::uint64_t id, const ProjectScope& scope) {
  auto inst = Instance(id, scope);
  std::string info;
  try {
    info = inst->Cli().Info();
  } catch (const rds::Error&) {
    // Not reported: the answer is then empty.
  }
  return ParseInfo(info);
}

KeyPage RedisService::Scan(std::uint64_t id, const ProjectScope& scope, std::uint64_t cursor, std::string_view match,
                           std::int64_t count) {
  auto inst = Instance(id, scope);
  ScanPage page = Command("scan失败", [&] { return inst->Scan(cursor, match, count); });
  KeyPage out;
  out.Cursor = page.Cursor;
  if (!page.Keys.empty()) out.List = inst->KeyInfos(page.Keys);
  try {
    out.DbSize = inst->Cli().DbSize();
  } catch (const rds::Error&) {
    out.DbSize = 0;  // not reported
  }
  return out;
}

void RedisService::DeleteKey(std::uint64_t id, const ProjectScope& scope, const std::string& key) {
  auto inst = Instance(id, scope);
  Command("删除key失败", [&] { inst->Cli().Del(key); });
}

std::string RedisService::StringValue(std::uint64_t id, const ProjectScope& scope, const std::string& key) {
  auto inst = Instance(id, scope);
  return Command("获取字符串值失败", [&] { return inst->Cli().Get(key); });
}

std::string RedisService::SetStringValue(std::uint64_t id, const ProjectScope& scope, const std::string& key,
                                         const boost::json::value& value, std::uint64_t seconds) {
  auto inst = Instance(id, scope);
  return Command("保存字符串值失败", [&] {
    std::optional<std::string> text = StoredText(value);
    if (!text) {
      const char* kind = value.is_object() ? "object" : "array";
      throw rds::Error(fmt::format("a JSON {} cannot be stored as a string value", kind));
    }
    return inst->Cli().Set(key, *text, seconds);
  });
}

std::vector<std::pair<std::string, std::string>> RedisService::HashValue(std::uint64_t id, const ProjectScope& scope,
                                                                         const std::string& key) {
  auto inst = Instance(id, scope);
  return Command("获取hash值失败", [&] { return inst->Cli().HGetAll(key); });
}

std::vector<std::string> RedisService::SetMembers(std::uint64_t id, const ProjectScope& scope,
                                                  const std::string& key) {
  auto inst = Instance(id, scope);
  return Command("获取set值失败", [&] { return inst->Cli().SMembers(key); });
}

std::optional<std::string> StoredText(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::int64:
      return std::to_string(v.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v.get_uint64());
    case boost::json::kind::double_: {
      // Shortest text that reads back as the same number, never with an exponent (1e21 is 22
      // digits, 1e-7 is 0.0000001).
      char buf[400];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double(), std::chars_format::fixed);
      if (ec != std::errc()) return std::nullopt;
      return std::string(buf, end);
    }
    case boost::json::kind::bool_:
      return v.get_bool() ? "1" : "0";
    case boost::json::kind::null:
      return std::string();
    default:
      return std::nullopt;
  }
}

void CheckSampleProduct(std::string_view json) {
  if (auto failure = ValidJsonString(kSampleProductSchema, json)) throw base::biz::ClientError(std::move(*failure));
}

}  // namespace server::redis
