#pragma once
// The client of one machine: its row, its shared SSH connection (made on first use and again after
// it broke or was closed) and the SFTP client on that connection. Used by many requests at once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "server/machine/machine.hpp"
#include "base/ssh/session.hpp"
#include "base/ssh/ssh_options.hpp"
#include "base/ssh/usage.hpp"
#include "server/machine/machine_deps.hpp"

namespace base::ssh {
class Connection;
class KnownHosts;
class SftpCli;
}  // namespace base::ssh

namespace server::machine {

// What every client of the process shares.
struct SshContext {
  ssh::SshOptions options;
  std::shared_ptr<const ssh::KnownHosts> knownHosts;
  // Turns a row's stored password into the clear one; empty: the stored text is used as it is.
  std::function<std::string(const std::string&)> decryptPassword;
};

class Cli {
 public:
  Cli(Machine machine, std::shared_ptr<const SshContext> ctx);
  ~Cli();  // closes the connection
  Cli(const Cli&) = delete;
  Cli& operator=(const Cli&) = delete;

  const Machine& GetMachine() const { return machine_; }
  std::uint64_t MachineId() const { return machine_.Id; }

  // Connects unless a healthy connection is there. Throws SshError.
  void Connect();
  bool Connected() const;

  // A new session on the connection (connecting first when needed). Throws SshError.
  // The default options suit a terminal (bounded output with flow control).
  std::shared_ptr<ssh::Session> GetSession();
  std::shared_ptr<ssh::Session> GetSession(const ssh::Session::Options& options);

  // A shell on a pseudo-terminal: GetSession, events, pty request, shell request. Blocking only
  // while it is set up. Throws SshError.
  std::shared_ptr<ssh::Session> OpenTerminal(const ssh::PtyOptions& pty, ssh::SessionEvents events);

  // The SFTP client, started on first use. Throws BizError "连接ssh失败：…" or
  // "获取sftp client失败：…".
  std::shared_ptr<ssh::SftpCli> GetSftpCli();

  // Runs one remote command and answers its output, standard error interleaved with standard
  // output as it arrived. A non-zero exit status, a signal or too much output throws SshError
  // (Command, OutputTooLarge). When no session can be opened on a connection that failed, the
  // client is closed first (the next use reconnects); a session refused by the server's session
  // limit leaves the connection to the sessions already open.
  std::string Run(const std::string& command);
  // The same, closing the session and throwing SshError (Timeout) when it runs past `timeout`.
  std::string Run(const std::string& command, std::chrono::milliseconds timeout);

  // Closes the connection and the SFTP client; the next use connects again.
  void Close();
  // Closes for good: later uses throw SshError (Closed). Called when the client leaves the cache.
  void Retire();

  const std::shared_ptr<ssh::Usage>& GetUsage() const { return usage_; }

 private:
  std::shared_ptr<ssh::Connection> EnsureConnection();
  std::string RunWith(const std::string& command, const std::chrono::milliseconds* timeout);

  const Machine machine_;
  const std::shared_ptr<const SshContext> ctx_;
  const std::shared_ptr<ssh::Usage> usage_ = std::make_shared<ssh::Usage>();

  // Lock order: connectMu_ or sftpMu_ (never both), then mu_, which is held over the members
  // alone; see base/ssh/conn_core.hpp for what the dial and the SFTP start take below.
  mutable std::mutex mu_;  // conn_, sftp_, sftpConn_, retired_
  std::shared_ptr<ssh::Connection> conn_;
  std::shared_ptr<ssh::SftpCli> sftp_;
  const ssh::Connection* sftpConn_ = nullptr;
  bool retired_ = false;
  std::mutex connectMu_;  // one dial at a time
  std::mutex sftpMu_;     // one SFTP start at a time
};

// One-off login with the machine's settings (its password used as given, not decrypted); the
// connection is closed at once. Touches no cache. Throws SshError.
void TestConn(const Machine& machine, const SshContext& ctx);

}  // namespace server::machine
