#pragma once
// Connection settings of a pool, and the two textual forms they are read from.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mysql/datetime.hpp"

namespace base::mysql {

// Connector/C counts time-outs in whole seconds, so they are rounded up; 0 leaves the driver's
// default, which for reads and writes means no limit at all.
struct Options {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string unixSocket;  // when set, used instead of host:port
  std::string user;
  std::string password;
  std::string database;
  std::string charset = "utf8mb4";
  // Zone of DATETIME/TIMESTAMP texts read and written through DateTime ("loc"; local by default).
  Zone zone = Zone::Local();
  std::chrono::milliseconds connectTimeout{10'000};
  // Bounded by default: a hung server must not hold a worker (and so the console) for ever. A read
  // that waits this long fails as a lost connection and is not run again.
  std::chrono::milliseconds readTimeout{30'000};
  std::chrono::milliseconds writeTimeout{30'000};
  int maxIdle = 2;  // idle connections kept; 0 keeps none, beyond it they are closed on release
  int maxOpen = 0;  // 0: no limit
  std::chrono::milliseconds maxLifetime{0};  // a connection older than this is not reused; 0: forever
  // How long a statement waits for a free connection when maxOpen are in use; then it fails with
  // "sql: timed out waiting for a free connection (N open at most)".
  std::chrono::milliseconds waitTimeout{60'000};
  // Session variables set on every new connection (and again after a reset, which clears them),
  // in order: name as a plain identifier, value sent as a literal, never as SQL text.
  std::vector<std::pair<std::string, std::string>> session;
  // Not settings on purpose: LOAD DATA LOCAL is never allowed (it would read client files), and
  // several statements in one text are never accepted (a value pasted into SQL could add one).

  // From the console's `mysql` settings: host "h" or "h:port" (default port 3306; "[v6]:port"
  // works too) or a list "h1:port1,h2:port2" that Connector/C tries in order (each entry needs its
  // port; the first that answers serves the connection), `session` entries "name=value" (see
  // ApplySession), and `config`, a URL query string of which charset (first of a comma list), loc
  // ("Local", "UTC" or a zone name such as Asia/Shanghai), timeout, readTimeout and writeTimeout
  // (durations like "5s", "500ms", "1m30s"; "0" for no limit) are honoured and every other key
  // ignored. Time-outs the text does not set keep the defaults above (30 s for reads and writes).
  // Throws Error (code 0) on a malformed port, duration or unknown zone.
  [[nodiscard]] static Options FromConfig(std::string_view host, std::string_view user, std::string_view password,
                                          std::string_view database, std::string_view config,
                                          const std::vector<std::string>& session = {});
  // "user:password@tcp(host:port)/db?query" (also "unix(/path)", or no "net(addr)" part for
  // 127.0.0.1:3306). The password may contain '@' and ':'; the query as in FromConfig.
  [[nodiscard]] static Options FromDsn(std::string_view dsn);
  // Applies the honoured keys of a URL query string onto this object.
  void ApplyQuery(std::string_view query);
  // Adds "name=value" entries to `session`. Throws Error (code 0) naming mysql.session and the
  // entry when one has no '=' or its name is not [A-Za-z_][A-Za-z0-9_]*.
  void ApplySession(const std::vector<std::string>& entries);
};

// Parses a duration in the form "300ms", "5s", "1m30s", "2h" (units ns us µs ms s m h; a bare
// number is seconds). Throws Error on malformed text.
[[nodiscard]] std::chrono::milliseconds ParseDuration(std::string_view text);

}  // namespace base::mysql
