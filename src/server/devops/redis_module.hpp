#pragma once
// The Redis feature's long-lived parts, built in dependency order and destroyed in reverse: the
// repository, the client cache (closing every client when it goes), the service and the handlers.
#include <memory>

#include "base/mysql/pool.hpp"
#include "server/devops/apis/redis_api.hpp"
#include "server/devops/application/redis_app.hpp"
#include "server/devops/application/redis_cache.hpp"
#include "server/devops/infrastructure/persistence/redis_repo.hpp"
#include "server/devops/infrastructure/redis/client.hpp"

namespace base::utils {
class SecretBox;
}

namespace server::devops {

class RedisModule {
 public:
  // `db` and `secrets` must outlive the module.
  RedisModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets,
              infrastructure::redis::ClientSettings clients = {});
  ~RedisModule();
  RedisModule(const RedisModule&) = delete;
  RedisModule& operator=(const RedisModule&) = delete;

  application::Redis& RedisApp() { return *app_; }
  apis::Redis& Api() { return api_; }
  application::RedisCache& Cache() { return cache_; }

 private:
  infrastructure::persistence::RedisRepo repo_;
  application::RedisCache cache_;
  std::unique_ptr<application::Redis> app_;
  apis::Redis api_;
};

}  // namespace server::devops
