#include "server/devops/db_module.hpp"

#include <utility>

namespace server::devops {

DbModule::DbModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets,
                   infrastructure::db::DbPoolSettings pools)
    : dbs_(db),
      sqls_(db),
      pools_(std::move(pools)),
      app_(application::NewDbApp(dbs_, sqls_, pools_, secrets)),
      api_(*app_) {}

DbModule::~DbModule() = default;

}  // namespace server::devops
