#include "server/devops/redis_module.hpp"

#include "base/utils/secret.hpp"

namespace server::devops {

RedisModule::RedisModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets,
                         infrastructure::redis::ClientSettings clients)
    : repo_(db), cache_(clients), app_(application::NewRedisApp(repo_, cache_, secrets)), api_(*app_) {}

RedisModule::~RedisModule() = default;

}  // namespace server::devops
