#pragma once
// The console's long-lived parts, in the order they are built. Each gets what it needs at
// construction; members are destroyed in reverse order once the server has drained.
#include <atomic>
#include <memory>

#include "base/captcha/captcha.hpp"
#include "base/config/config.hpp"
#include "base/ctx/permission.hpp"
#include "base/http/http.hpp"
#include "base/mysql/pool.hpp"
#include "base/utils/background_executor.hpp"
#include "base/utils/periodic_tasks.hpp"
#include "base/utils/secret.hpp"
#include "server/cluster/shared_state.hpp"
#include "server/db/db_module.hpp"
#include "server/machine/machine_file_module.hpp"
#include "server/machine/machine_module.hpp"
#include "server/project/project_module.hpp"
#include "server/redis/redis_module.hpp"
#include "server/initialize/ready_probe.hpp"
#include "server/sys/sys_module.hpp"

namespace server::initialize {

struct Parts {
  // Also installs the request interceptors (permission check, operation log) over these parts;
  // the destructor removes them.
  Parts(const base::config::Config& conf, std::shared_ptr<base::mysql::Pool> db,
        sys::SysModule::SignInTuning signIn = {});
  // Stops the background work first (its tasks use the features), then the rest in reverse.
  ~Parts();
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;

  const base::config::Server http;             // the server section, which the router reads
  std::shared_ptr<base::mysql::Pool> db;       // the console database
  // The clocks and janitors of the parts below (cache expiry, rechecks, session checks, the
  // readiness ping); goes after all of them.
  base::utils::PeriodicTasks periodic;
  ReadyProbe ready;                            // /readyz: pings the console database
  base::utils::SecretBox secrets;              // stored credentials of machines, databases, Redis
  base::utils::BackgroundExecutor background;  // sign-in bookkeeping, captcha purges, upload copies
  // In this process, or with cluster.enable in the Redis that the instances share.
  std::unique_ptr<cluster::SharedState> shared;
  base::ctx::PermissionCodeRegistry& permissions;
  base::captcha::AnswerStore& captchas;
  sys::SysModule sys;
  project::ProjectModule projects;
  machine::MachineModule machines;  // the registry, scripts, status and the SSH client cache
  machine::MachineFileModule machineFiles;  // the web terminal and the machines' files
  db::DbModule dbs;                 // with the managed-database pool cache
  redis::RedisModule redis;         // with the Redis client cache
  // The server while it serves (set by whoever runs it), for the worker queue gauge.
  std::atomic<const base::http::Server*> server{nullptr};
};

}  // namespace server::initialize
