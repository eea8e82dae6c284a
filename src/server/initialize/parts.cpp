/*
 * Builds the console's long-lived parts from the configuration and ties them together. The shared
 * state is either local to the process or kept in Redis, and the permission registry and captcha
 * store handed to the modules are references into it. Construction ends by installing the
 * process-wide request interceptors; destruction removes them and stops background work before any
 * member goes.
 */
#include "server/initialize/parts.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "base/ctx/log_handler.hpp"
#include "base/ctx/req_ctx.hpp"
#include "base/global/global.hpp"

namespace server::initialize {

namespace {

constexpr std::size_t kBackgroundThreads = 2;
constexpr std::size_t kBackgroundQueueLimit = 4096;
// One for a ping that hangs, one for every other clock.
constexpr std::size_t kPeriodicThreads = 2;

// Without a jwt section the lifetime is 0 minutes.
std::chrono::minutes TokenLifetime(const base::config::Config& conf) {
  return std::chrono::minutes(conf.Jwt ? conf.Jwt->ExpireTime : 0);
}

base::utils::SecretBox MakeSecrets(const base::config::Config& conf) {
  auto s = base::utils::MakeSecretBox(conf);
  if (s.derived)
    base::global::Log().Warn("config.yml 未设置 [crypto.key]: 存储的凭据以由 jwt.key 派生的密钥加密, 建议单独设置");
  return std::move(s.box);
}

std::unique_ptr<cluster::SharedState> MakeShared(const base::config::Config& conf, base::mysql::Pool& db,
                                                base::utils::BackgroundExecutor& background,
                                                base::utils::PeriodicTasks& periodic,
                                                sys::SysModule::SignInTuning& signIn) {
  // Clustering needs the redis section to be present, as it is dereferenced here without a test.
  if (conf.Cluster.Enable) {
    base::global::Log().Info(fmt::format("集群模式: 共享状态保存在 Redis {}:{} (db {}), 键前缀 {}", conf.Redis->Host,
                                         conf.Redis->Port, conf.Redis->Db, conf.Cluster.KeyPrefix));
    return cluster::NewRedisState(*conf.Redis, conf.Cluster, conf.Jwt ? conf.Jwt->Key : std::string(),
                                  TokenLifetime(conf), signIn.limiter, db, periodic);
  }
  return cluster::NewLocalState(TokenLifetime(conf), signIn.limiter, std::move(signIn.now),
                                [&background](std::function<void()> task) {
                                  // A full queue makes Post return false. Throwing tells the
                                  // caller that the task was not accepted, where ignoring the
                                  // result would lose it silently.
                                  if (!background.Post(std::move(task))) throw std::runtime_error("background queue full");
                                });
}

// The Redis the shared state lives in, which no managed Redis record may name.
std::optional<redis::ReservedRedis> SharedStateRedis(const base::config::Config& conf) {
  // With local state nothing is reserved, so managed records may name any Redis.
  if (!conf.Cluster.Enable || !conf.Redis) return std::nullopt;
  return redis::ReservedRedis{conf.Redis->Host, conf.Redis->Port, conf.Redis->Db};
}

}  // namespace

// Members are initialized in the order parts.hpp declares them, and later ones use earlier ones:
// `shared` needs db, background and periodic, and `permissions` and `captchas` point into
// `shared`. Reordering the declarations could hand out references to parts not yet built. `signIn`
// is moved into `sys` only after MakeShared has used its limiter.
Parts::Parts(const base::config::Config& conf, std::shared_ptr<base::mysql::Pool> database,
             sys::SysModule::SignInTuning signIn)
    : http(conf.Server.value_or(base::config::Server{})),
      db(std::move(database)),
      periodic("periodic", kPeriodicThreads),
      ready(db->options(), periodic),
      secrets(MakeSecrets(conf)),
      background("background", kBackgroundThreads, kBackgroundQueueLimit),
      shared(MakeShared(conf, *db, background, periodic, signIn)),
      permissions(shared->Permissions()),
      captchas(shared->Captchas()),
      sys(sys::SysModule::Deps{*db, permissions, captchas, background, shared->Limiter(), conf.Captcha.Enable,
                               conf.Geoip.Url},
          std::move(signIn)),
      projects(*db, sys.Accounts(), permissions),
      machines(*db, secrets, conf.Ssh, permissions, periodic, machine::MachineModule::Options{}, shared->Changes()),
      machineFiles(*db, machines, permissions, background, periodic),
      dbs(*db, secrets, permissions, {}, shared->Changes()),
      redis(*db, secrets, permissions, {}, shared->Changes(), SharedStateRedis(conf)) {
  // The interceptors are global, so clearing them first keeps those of an earlier Parts from
  // running alongside these.
  base::ctx::ResetHandlerInterceptors();
  base::ctx::UseBeforeHandlerInterceptor(base::ctx::PermissionHandler(permissions));
  base::ctx::UseAfterHandlerInterceptor(base::ctx::LogHandler);
}

Parts::~Parts() {
  // The permission interceptor was built over `permissions`, so it must go while `shared` still
  // exists.
  base::ctx::ResetHandlerInterceptors();
  // `background` is declared before the feature modules and so is destroyed after them. Without
  // this explicit stop its tasks could still run on modules already gone.
  background.Stop();
}

}  // namespace server::initialize
