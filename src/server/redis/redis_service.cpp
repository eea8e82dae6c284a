#include "server/redis/redis_service.hpp"

#include "base/biz/assert.hpp"
#include "base/utils/secret.hpp"
#include "base/utils/sprintf.hpp"
#include "server/common/connection_test.hpp"
#include "server/common/kept_password.hpp"

namespace server::devops::application {

namespace {

namespace rds = infrastructure::redis;
// Inside this namespace `Redis` is the service interface.
using Row = domain::entity::Redis;
using domain::entity::ProjectScope;

// A client for the record's settings; a malformed address is a failure to connect.
std::unique_ptr<rds::Client> MakeClient(const std::string& host, const std::string& password, int db,
                                        const rds::ClientSettings& settings) {
  return std::make_unique<rds::Client>(rds::ParseAddress(host, password, db), settings);
}

class redisAppImpl final : public application::Redis {
 public:
  redisAppImpl(domain::repository::Redis& repo, domain::repository::ProjectMemeber& members, RedisCache& cache,
               const base::utils::SecretBox& secrets, base::cache::RecordChanges& changes,
               std::optional<ReservedRedis> reserved)
      : redisDao_(repo),
        members_(members),
        cache_(cache),
        secrets_(secrets),
        changes_(changes),
        reserved_(std::move(reserved)) {}

  base::model::PageResult<Row> GetPageList(const ProjectScope& scope, const Row& condition,
                                           const base::model::PageParam& page, std::vector<Row>& list,
                                           const std::vector<std::string>& order) override {
    return redisDao_.GetRedisList(scope, condition, page, list, order);
  }

  bool Visible(std::uint64_t id, const ProjectScope& scope) override {
    if (scope.all) return true;
    auto placed = redisDao_.PlacementOf(id, scope);
    return placed && placed->covered;
  }

  void CheckSave(const Row& redis, const ProjectScope& scope) override {
    if (scope.all) return;
    if (redis.Id != 0) {
      auto placed = redisDao_.PlacementOf(redis.Id, scope);
      base::biz::IsTrue(placed && placed->covered, "redis信息不存在");
      if (placed->projectId == redis.ProjectId) return;
    }
    base::biz::IsTrue(redis.ProjectId != 0 && members_.IsMember(redis.ProjectId, scope.accountId), "项目不存在");
  }

  std::optional<Row> GetById(std::uint64_t id, const std::vector<std::string>& cols) override {
    return redisDao_.GetById(id, cols);
  }

  base::model::Err GetRedisBy(Row& condition, const std::vector<std::string>& cols) override {
    return redisDao_.GetRedis(condition, cols);
  }

  void Save(Row& redis, bool keepPassword) override {
    base::biz::IsTrue(!keepPassword || redis.Id != 0, kKeepPasswordNeedsId);
    std::string password = redis.Password;
    std::optional<Row> stored;
    const bool kept = keepPassword && password.empty();  // the stored text goes back as it is
    if (redis.Id != 0) {
      stored = redisDao_.GetById(redis.Id, {});
      // Updating a missing row would change nothing and still answer success.
      base::biz::IsTrue(stored.has_value(), "redis信息不存在");
      if (kept) base::biz::IsTrue(stored->Host == redis.Host, "redis地址已修改, 请重新输入密码");
      // The stored password only ever goes to the host it was given for: an edit that moves the
      // record elsewhere must name the password again.
      if (password.empty() && stored->Host == redis.Host) password = OpenStored(*stored, "Redis连接失败: %s");
    }

    base::biz::IsTrue(!Reserved(redis.Host, redis.Db), kReservedRedisMsg);  // before anything connects to it
    SharedConnectionTests().Run(redis.ModifierId, "Redis连接失败",
                                base::utils::Sprintf("Redis %s db %d", redis.Host, redis.Db),
                                [&] { TestRedisConnection(redis.Host, password, redis.Db, cache_.Settings()); });

    std::optional<Row> same = redisDao_.GetByIdentity(redis.Host, redis.Db);
    redis.Password = kept ? KeptSealed(secrets_, stored->Password)
                     : password.empty() ? std::string()
                                        : secrets_.Seal(password);
    if (redis.Id != 0) {
      base::biz::IsTrue(!same || same->Id == redis.Id, "该库已存在");
      redisDao_.Update(redis);
      // After the write: a request that read the old row meanwhile builds a client the cache
      // will not keep.
      CloseRedis(redis.Id);
    } else {
      base::biz::IsTrue(!same, "该库已存在");
      redisDao_.Insert(redis);
    }
  }

  void Delete(std::uint64_t id) override {
    redisDao_.Delete(id);
    CloseRedis(id);
  }

  std::shared_ptr<RedisInstance> GetRedisInstance(std::uint64_t id) override {
    if (id == 0) return Build(id);  // no record has id 0: answers "redis信息不存在", never cached
    return cache_.Get(id, [this, id] { return Build(id); });
  }

  std::shared_ptr<RedisInstance> GetRedisInstance(std::uint64_t id, const ProjectScope& scope) override {
    base::biz::IsTrue(Visible(id, scope), "redis信息不存在");
    return GetRedisInstance(id);
  }

 private:
  void CloseRedis(std::uint64_t id) { changes_.Changed(kRedisRecords, id); }

  // Whether the address names the shared state's Redis; a malformed one is left to the
  // connection's own answer.
  bool Reserved(const std::string& host, int db) const {
    if (!reserved_) return false;
    try {
      return SameRedis(rds::ParseAddress(host, {}, db), *reserved_);
    } catch (const rds::Error&) {
      return false;
    }
  }

  std::string OpenStored(const Row& row, std::string_view msg) const {
    try {
      return secrets_.Open(row.Password);
    } catch (const base::utils::SecretError& e) {
      base::biz::ErrIsNilAppendErr(e, msg);
    }
    return {};
  }

  std::shared_ptr<RedisInstance> Build(std::uint64_t id) {
    std::optional<Row> row = redisDao_.GetById(id, {});
    base::biz::IsTrue(row.has_value(), "redis信息不存在");
    // A record made before such records were refused is never used either.
    base::biz::IsTrue(!Reserved(row->Host, row->Db), "redis连接失败: 该库为集群共享状态所用");
    const std::string password = OpenStored(*row, "redis连接失败: %s");
    std::unique_ptr<rds::Client> cli;
    try {
      cli = MakeClient(row->Host, password, row->Db, cache_.Settings());
      cli->Ping();
    } catch (const rds::Error& e) {
      base::biz::ErrIsNilAppendErr(e, "redis连接失败: %s");  // the client closes as it goes out of scope
    }
    return std::make_shared<RedisInstance>(row->Id, std::move(cli));
  }

  domain::repository::Redis& redisDao_;
  domain::repository::ProjectMemeber& members_;
  RedisCache& cache_;
  const base::utils::SecretBox& secrets_;
  base::cache::RecordChanges& changes_;
  const std::optional<ReservedRedis> reserved_;
};

}  // namespace

void TestRedisConnection(const std::string& host, const std::string& password, int db,
                         const rds::ClientSettings& settings) {
  try {
    MakeClient(host, password, db, settings)->Ping();
  } catch (const rds::Error& e) {
    base::biz::ErrIsNilAppendErr(e, "Redis连接失败: %s");
  }
}

std::unique_ptr<Redis> NewRedisApp(domain::repository::Redis& repo, domain::repository::ProjectMemeber& members,
                                   RedisCache& cache, const base::utils::SecretBox& secrets,
                                   base::cache::RecordChanges& changes, std::optional<ReservedRedis> reserved) {
  return std::make_unique<redisAppImpl>(repo, members, cache, secrets, changes, std::move(reserved));
}

}  // namespace server::devops::application
