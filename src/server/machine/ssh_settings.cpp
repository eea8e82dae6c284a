#include "server/machine/ssh_settings.hpp"

#include "base/ssh/known_hosts.hpp"

namespace server::devops::infrastructure::machine {

std::shared_ptr<const SshContext> MakeSshContext(const base::config::Ssh& ssh,
                                                 std::function<std::string(const std::string&)> decryptPassword) {
  auto ctx = std::make_shared<SshContext>();
  ctx->options.handshakeTimeout = std::chrono::seconds(ssh.HandshakeTimeout);
  ctx->options.requestTimeout = std::chrono::seconds(ssh.RequestTimeout);
  ctx->knownHosts = std::make_shared<KnownHosts>(ssh.KnownHosts, ParseHostKeyPolicy(ssh.HostKeyPolicy));
  ctx->decryptPassword = std::move(decryptPassword);
  return ctx;
}

}  // namespace server::devops::infrastructure::machine
