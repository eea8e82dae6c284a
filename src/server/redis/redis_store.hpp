#pragma once
#include "base/mysql/pool.hpp"
#include "server/redis/redis_repository.hpp"

namespace server::devops::infrastructure::persistence {

class RedisRepo final : public domain::repository::Redis {
 public:
  explicit RedisRepo(base::mysql::Pool& db) : db_(db) {}

  base::model::PageResult<domain::entity::Redis> GetRedisList(const domain::entity::ProjectScope& scope,
                                                              const domain::entity::Redis& condition,
                                                              const base::model::PageParam& page,
                                                              std::vector<domain::entity::Redis>& list,
                                                              const std::vector<std::string>& order) override;
  base::model::Err GetRedis(domain::entity::Redis& condition, const std::vector<std::string>& cols) override;
  std::optional<domain::entity::Redis> GetById(std::uint64_t id, const std::vector<std::string>& cols) override;
  std::optional<domain::entity::Placement> PlacementOf(std::uint64_t id,
                                                       const domain::entity::ProjectScope& scope) override;
  std::optional<domain::entity::Redis> GetByIdentity(const std::string& host, int db) override;
  void Insert(domain::entity::Redis& redis) override;
  void Update(const domain::entity::Redis& redis) override;
  void Delete(std::uint64_t id) override;

 private:
  base::mysql::Pool& db_;
};

}  // namespace server::devops::infrastructure::persistence
