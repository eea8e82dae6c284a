#pragma once
// Long-lived sessions opened with a token (web terminals): a session ends as soon as its token
// is refused, on whichever instance carries it: the account disabled or deleted, its password
// changed from another session, the token signed out. The permission check sees that on the
// next request; a session makes no requests, so the watch asks for it.
//
// The sessions of an account are checked the moment the registry reports a change of that
// account (made here or heard from another instance), and every session again each `period`
// (the bound should a message between instances be lost). A check the registry cannot answer
// (shared state unreachable) ends nothing: it is asked again at the next period.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/ctx/permission.hpp"
#include "base/utils/periodic_tasks.hpp"

namespace base::ctx {

class SessionWatch {
 public:
  // `registry` and `tasks` (which run the checks) must outlive the watch.
  SessionWatch(PermissionCodeRegistry& registry, utils::PeriodicTasks& tasks,
               std::chrono::milliseconds period = std::chrono::seconds(1));
  ~SessionWatch();  // waits for a check still running; no `end` starts afterwards
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

  // Watches the session opened with `token` (accepted by the permission check just before;
  // checked again at once, for a change that came in between). `end` runs at most once, on a
  // thread of `tasks`, when the token is refused; it may still be running as the handle goes, so it
  // holds what it ends weakly. Watched while the handle lives.
  [[nodiscard]] std::shared_ptr<void> Add(std::string_view token, std::function<void()> end);
  // Sessions watched.
  std::size_t Count() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace base::ctx
