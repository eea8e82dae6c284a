#pragma once
// Failures of the SSH layer. The text is what users see (inside the callers' own messages), so it
// names the cause plainly and never carries a secret.
#include <stdexcept>
#include <string>

namespace base::ssh {

enum class SshErrc {
  Connect,         // TCP connect or name resolution failed
  Timeout,         // a deadline passed (connect, handshake, a request)
  Handshake,       // key exchange or protocol failure during the login
  Auth,            // the server refused the password
  HostKeyChanged,  // the key differs from the one recorded for the host
  HostKeyUnknown,  // no key recorded and the policy is strict
  HostKeyStore,    // the known-hosts file could not be read or written
  SessionRefused,  // the server refused a new channel (sshd MaxSessions)
  RequestRefused,  // the server refused a request on a channel (exec, pty, shell, subsystem)
  Closed,          // the connection or the session is closed or broken
  Command,         // the remote command failed (exit status or signal)
  OutputTooLarge,  // the command printed more than the configured limit
  InputTooLarge,   // a terminal's unsent input passed its limit
  Sftp,            // the SFTP server answered with an error status
  NotFound,        // no machine row for the id
  Usage,           // the call is not valid in the session's state
};

class SshError : public std::runtime_error {
 public:
  SshError(SshErrc code, const std::string& text) : std::runtime_error(text), code_(code) {}
  SshErrc Code() const { return code_; }

 private:
  SshErrc code_;
};

// An SFTP status answer (SSH_FX_* code) such as "no such file".
class SftpError : public SshError {
 public:
  SftpError(int status, const std::string& text) : SshError(SshErrc::Sftp, text), status_(status) {}
  int Status() const { return status_; }

 private:
  int status_;
};

}  // namespace base::ssh
