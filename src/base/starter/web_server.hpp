#pragma once
// Serving the engine until the process is told to stop.
#include <functional>
#include <stdexcept>

#include "base/config/config.hpp"
#include "base/http/http.hpp"

namespace base::starter {

// Raised by RunWebServer after the failure has been logged at error level.
class ServeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread; threads created later inherit the mask (and so
// do child processes: a feature that starts one should unblock them in the child).
void BlockStopSignals();

// BlockStopSignals, then starts the one thread that waits for the signals. Call first in main,
// before any other thread exists.
// SIGINT/SIGTERM during start-up end the process as the signal would; once RunWebServer serves,
// they stop the server and a second one ends the process at once. SIGHUP reopens the log file.
void WatchStopSignals();

// Serves `engine` on ListenAddress of the server section `s` (HTTPS when tls.enable), with the thread and
// body-size settings. Returns after SIGINT/SIGTERM once in-flight requests finished (at most
// 10 s); raises ServeError when the server cannot listen or stops on its own.
// `serving` (when given) is called with the server once it listens and with nullptr once serving
// has ended (no handler runs any more then).
// With `metrics`, that engine is served as well on server.metrics-address (a listener of its own,
// one thread each for I/O and handlers), stopped with the main one. `app` names the console in
// the start-up log line.
void RunWebServer(http::Engine& engine, const config::Server& s, const std::optional<config::App>& app,
                  const std::function<void(http::Server*)>& serving = {}, http::Engine* metrics = nullptr);

}  // namespace base::starter
