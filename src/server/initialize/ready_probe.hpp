#pragma once
// Whether the console database answers, for /readyz: a ping with a hard time-out. One thread runs
// the pings, one at a time; probes that arrive while one runs wait for that one. A database that
// hangs therefore costs one blocked thread (until the pool's own time-outs end the ping), never
// one per probe.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace base::mysql {
class Pool;
}

namespace server::initialize {

class ReadyProbe {
 public:
  // `db` must outlive the probe.
  explicit ReadyProbe(base::mysql::Pool& db, std::chrono::milliseconds timeout = std::chrono::seconds(1));
  ~ReadyProbe();  // waits for a ping still running
  ReadyProbe(const ReadyProbe&) = delete;
  ReadyProbe& operator=(const ReadyProbe&) = delete;

  // Empty when the database answered a ping within the time-out; otherwise a short reason that
  // names no host, user or driver text (the page needs no token).
  std::string Check();

 private:
  void Run();

  base::mysql::Pool& db_;
  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t asked_ = 0;     // pings asked for
  std::uint64_t answered_ = 0;  // the last ping done covers every ask up to this
  std::string reason_;          // of that ping
  bool wasReady_ = true;        // logs only when readiness changes
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace server::initialize
