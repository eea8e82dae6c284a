#pragma once
// Whether the console database answers, for /readyz: a ping with a hard time-out, and on a
// Galera node also whether the node is in the primary component and synced. A task of the
// periodic-task service runs the pings when asked, one at a time, on a one-connection pool of its own whose connect, read and write
// time-outs are twice the probe's: probes that arrive while a ping runs wait for that one, a hung
// database holds that task's thread a few seconds at most (so shutting down never waits long), and a
// busy console pool does not make the probe wait for a free connection.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/mysql/options.hpp"
#include "base/utils/periodic_tasks.hpp"

namespace base::mysql {
class Pool;
}

namespace server::initialize {

// The rows (name, value) of the variable `wsrep_on` and the status `wsrep_ready` and
// `wsrep_local_state_comment`.
using NodeStatus = std::vector<std::pair<std::string, std::string>>;

// Whether a server that answered its ping may serve: a plain server (no wsrep_on, or OFF: the
// status rows alone do not tell, a server built with wsrep has them too) always; a Galera node only when wsrep_ready is ON and its state Synced (a node out of the primary
// component, or still joining, refuses every statement). Empty when ready, else a short reason
// for the page; `detail` gets the values for the log.
std::string NodeNotReadyReason(const NodeStatus& status, std::string* detail = nullptr);

class ReadyProbe {
 public:
  // Connects like `console` (address, user, database); nothing is dialled before the first Check.
  // The pings run on `tasks`, which must outlive the probe.
  ReadyProbe(const base::mysql::Options& console, base::utils::PeriodicTasks& tasks,
             std::chrono::milliseconds timeout = std::chrono::seconds(1));
  ~ReadyProbe();  // waits for a ping still running
  ReadyProbe(const ReadyProbe&) = delete;
  ReadyProbe& operator=(const ReadyProbe&) = delete;

  // Empty when the database answered a ping within the time-out; otherwise a short reason that
  // names no host, user or driver text (the page needs no token).
  std::string Check();

 private:
  void Ping();

  std::shared_ptr<base::mysql::Pool> db_;
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t asked_ = 0;     // pings asked for
  std::uint64_t answered_ = 0;  // the last ping done covers every ask up to this
  std::string reason_;          // of that ping
  std::string loggedReason_;    // logs only when the reason changes (empty: ready)
  bool stop_ = false;
  base::utils::PeriodicTasks::Handle ping_;
};

}  // namespace server::initialize
