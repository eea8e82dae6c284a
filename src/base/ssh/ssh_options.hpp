#pragma once
// Time limits and size bounds of the SSH layer. Every outbound step has a deadline; every buffer
// fed by a remote peer has a bound.
#include <chrono>
#include <cstddef>

namespace base::ssh {

struct SshOptions {
  // TCP connection established (per address tried, all addresses within this budget).
  std::chrono::milliseconds connectTimeout{5000};
  // Key exchange, host key check and password authentication together.
  std::chrono::milliseconds handshakeTimeout{10000};
  // Any later blocking request: opening a channel, exec/pty/shell requests, one SFTP call or
  // chunk. A request still unanswered then breaks the connection (it is never reused).
  std::chrono::milliseconds requestTimeout{30000};
  // Output a Run may collect before it fails.
  std::size_t maxRunOutput = std::size_t{64} << 20;
  // Output a terminal session buffers before the remote side is made to wait (flow control).
  std::size_t terminalOutputLimit = std::size_t{1} << 20;
  // Input a session may queue for a remote side that does not read it.
  std::size_t inputLimit = std::size_t{1} << 20;
};

}  // namespace base::ssh
