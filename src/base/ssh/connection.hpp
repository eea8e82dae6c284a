#pragma once
// One SSH connection to a machine, shared by any number of sessions (commands, terminals) and
// SFTP clients used from many threads at once.
//
// libssh forbids concurrent use of a session, so one lock guards every libssh call on the
// connection. One poll thread per connection waits on the socket without the lock, then, under
// it, reads what arrived and hands each channel's data to its session (channel callbacks), sends
// queued terminal input and window changes, and ends closed channels. Blocking requests (opening
// a channel, exec, pty, shell, each SFTP call) run on the caller's thread under the lock and are
// bounded: a request unanswered past the request deadline shuts the socket down, which fails it
// and breaks the connection. A connection that failed is never reused.
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/ssh/session.hpp"
#include "base/ssh/ssh_options.hpp"

namespace base::ssh {

namespace detail {
class ConnCore;
}
class KnownHosts;
class SftpCli;
class Usage;

// Where and as whom to log in. Holds the password in the clear: never log it.
struct SshTarget {
  std::string host;  // host name or IP address, dialled as given
  int port = 22;
  std::string user;
  std::string password;
};

class Connection {
 public:
  // Dials, checks the host key and logs in: TCP within connectTimeout, the rest within
  // handshakeTimeout. Throws SshError.
  static std::shared_ptr<Connection> Open(const SshTarget& target, const SshOptions& options,
                                          const KnownHosts& knownHosts);
  ~Connection();  // Close()
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Ends every session and SFTP client on the connection and disconnects. Idempotent; safe from
  // any thread, event callbacks included.
  void Close();
  bool Broken() const;

  // Opens a session channel. Throws SshError (SessionRefused when the server's session limit is
  // reached; the connection stays usable). `usage`, when given, counts the session as open
  // until it ends and is touched by its activity.
  std::shared_ptr<Session> OpenSession(const Session::Options& options, std::shared_ptr<Usage> usage = {});
  // Starts an SFTP client on a channel of its own. Throws SshError.
  std::shared_ptr<SftpCli> OpenSftp(std::shared_ptr<Usage> usage = {});

  const SshOptions& Options() const;
  // "user@host:port", for messages.
  const std::string& Name() const;

 private:
  explicit Connection(std::shared_ptr<detail::ConnCore> core);
  std::shared_ptr<Session> OpenSessionOnce(const Session::Options& options, const std::shared_ptr<Usage>& usage);

  std::shared_ptr<detail::ConnCore> core_;
  std::mutex threadMu_;
  std::thread thread_;
};

// Logs in once with the target's settings and disconnects. Throws SshError; leaves nothing open.
void TestLogin(const SshTarget& target, const SshOptions& options, const KnownHosts& knownHosts);

}  // namespace base::ssh
