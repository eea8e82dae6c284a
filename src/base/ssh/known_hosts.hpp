#pragma once
// The store that machines' host keys are checked against: an OpenSSH known_hosts file.
//
// Policy accept-new records the key of a host seen for the first time; strict refuses it. A key
// that differs from the recorded one always fails the connection. New entries are appended by
// rewriting the file to a temporary one and renaming it over the old, under an in-process mutex
// and an advisory lock on "<file>.lock", so concurrent first connections (threads or processes)
// neither lose entries nor expose a half-written file.
#include <mutex>
#include <string>
#include <string_view>

struct ssh_session_struct;

namespace base::ssh {

enum class HostKeyPolicy { AcceptNew, Strict };

// "accept-new" or "strict"; anything else throws std::invalid_argument.
HostKeyPolicy ParseHostKeyPolicy(std::string_view text);

class KnownHosts {
 public:
  KnownHosts(std::string path, HostKeyPolicy policy) : path_(std::move(path)), policy_(policy) {}
  KnownHosts(const KnownHosts&) = delete;
  KnownHosts& operator=(const KnownHosts&) = delete;

  const std::string& Path() const { return path_; }
  HostKeyPolicy Policy() const { return policy_; }

  // Checks the host key of a session past its key exchange whose SSH_OPTIONS_HOST/PORT name
  // `host`:`port` and whose known-hosts options point at Path(). Throws SshError (HostKeyChanged,
  // HostKeyUnknown, HostKeyStore) when the key is not accepted.
  void Verify(ssh_session_struct* session, const std::string& host, int port) const;

  // Appends one known_hosts line (without its line feed) atomically; exposed for tests.
  void Append(const std::string& line) const;

 private:
  class WriteLock;
  void AppendLocked(const std::string& line) const;

  std::string path_;
  HostKeyPolicy policy_;
  mutable std::mutex mu_;
};

}  // namespace base::ssh
