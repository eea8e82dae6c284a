/*
 * Provides the shared state without any Redis or database connection, by owning one registry,
 * captcha store, limiter and change notifier and handing them out through the SharedState
 * interface.
 */
#include "server/cluster/shared_state.hpp"

namespace server::cluster {

namespace {

class LocalState final : public SharedState {
 public:
  LocalState(std::chrono::minutes codeLifetime, sys::SignInLimiter::Settings limits,
             sys::SignInLimiter::Now now, base::captcha::Store::Runner purges)
      : permissions_(codeLifetime), captchas_(std::move(purges)), limiter_(limits, std::move(now)) {}

  base::ctx::PermissionCodeRegistry& Permissions() override { return permissions_; }
  base::captcha::AnswerStore& Captchas() override { return captchas_; }
  sys::SignInLimiter& Limiter() override { return limiter_; }
  base::cache::RecordChanges& Changes() override { return changes_; }

 private:
  // These parts are held by value, so the references returned above are valid only while this
  // object lives.
  base::ctx::DefaultPermissionCodeRegistry permissions_;
  base::captcha::Store captchas_;
  sys::LoginLimiter limiter_;
  base::cache::LocalRecordChanges changes_;
};

}  // namespace

// The caller owns the result. `now` and `purges` are moved through to the limiter and the captcha
// store, so whatever they capture must stay valid as long as those may call them.
std::unique_ptr<SharedState> NewLocalState(std::chrono::minutes codeLifetime,
                                           sys::SignInLimiter::Settings limits,
                                           sys::SignInLimiter::Now now,
                                           base::captcha::Store::Runner purges) {
  return std::make_unique<LocalState>(codeLifetime, limits, std::move(now), std::move(purges));
}

}  // namespace server::cluster
