#pragma once
// The state that every instance of one console must agree on: the captcha answers, the permission
// codes of signed-in accounts, the sign-in limiter's counts, and the edits that make cached
// connections stale. Kept in this process (one instance, the default) or in a Redis that several
// instances share (cluster.enable); Parts picks one and hands its parts to the features.
#include <fmt/format.h>

#include "base/biz/errors.hpp"
#include <chrono>
#include <memory>
#include <string_view>

#include "base/cache/record_changes.hpp"
#include "base/captcha/captcha.hpp"
#include "base/ctx/permission.hpp"
#include "server/sys/login_limiter.hpp"

namespace base::config {
struct Redis;
struct Cluster;
}  // namespace base::config
namespace base::utils {
class PeriodicTasks;
}
namespace base::mysql {
class Pool;
}

namespace server::cluster {

class SharedState {
 public:
  virtual ~SharedState() = default;
  virtual base::ctx::PermissionCodeRegistry& Permissions() = 0;
  virtual base::captcha::AnswerStore& Captchas() = 0;
  virtual sys::SignInLimiter& Limiter() = 0;
  virtual base::cache::RecordChanges& Changes() = 0;
};

// In process memory, as one instance has always kept it. `purges` runs the captcha store's purges.
std::unique_ptr<SharedState> NewLocalState(std::chrono::minutes codeLifetime,
                                           sys::SignInLimiter::Settings limits,
                                           sys::SignInLimiter::Now now,
                                           base::captcha::Store::Runner purges);

// Time bounds of the Redis-kept state (the defaults serve; tests shorten them).
struct RedisTiming {
  // A permission-code list read from Redis answers this instance's checks for at most this long;
  // a change (sign-in, disabling, deletion, removed roles) reaches every instance at once through
  // the channel, and within this bound even when a message is lost.
  std::chrono::milliseconds codesFresh{1000};
  // Every this long each instance compares the records whose connections it caches with the
  // console database and closes those that changed: the bound on a stale connection when a
  // change message is lost.
  std::chrono::milliseconds recheck{3000};
  std::chrono::milliseconds heartbeat{1000};  // the channel's PING; silence for 3 of them is a loss
  std::chrono::milliseconds retry{1000};      // reconnecting the channel
  std::chrono::milliseconds connectTimeout{1000};
  std::chrono::milliseconds commandTimeout{3000};
};

// In the Redis of the config's `redis` section, every key under `cluster.key-prefix`, each with a
// time to live. Connecting is not needed to start: while Redis is unreachable, the requests that
// need it answer "集群共享状态不可用: ..." and recover by themselves when it is back. `db` (the
// console database) serves the record rechecks, which run on `tasks`; both must outlive the state. `secret` (jwt.key,
// the same on every instance) keys the MAC of every value stored (state_signer.hpp); throws
// base::utils::SecretError when it is empty.
std::unique_ptr<SharedState> NewRedisState(const base::config::Redis& redis, const base::config::Cluster& cluster,
                                           std::string_view secret, std::chrono::minutes codeLifetime,
                                           sys::SignInLimiter::Settings limits, base::mysql::Pool& db,
                                           base::utils::PeriodicTasks& tasks, RedisTiming timing = {});

// The failure of a request refused because the shared state cannot be reached.
inline base::biz::Unavailable StateUnavailable(std::string_view cause) {
  return base::biz::Unavailable(fmt::format("集群共享状态不可用: {}", cause));
}

}  // namespace server::cluster
