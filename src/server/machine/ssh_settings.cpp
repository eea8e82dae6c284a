#include "server/machine/ssh_settings.hpp"

#include "base/ssh/known_hosts.hpp"

namespace server::machine {

std::shared_ptr<const SshContext> MakeSshContext(const base::config::Ssh& settings,
                                                 std::function<std::string(const std::string&)> decryptPassword) {
  auto ctx = std::make_shared<SshContext>();
  ctx->options.handshakeTimeout = std::chrono::seconds(settings.HandshakeTimeout);
  ctx->options.requestTimeout = std::chrono::seconds(settings.RequestTimeout);
  ctx->knownHosts =
      std::make_shared<ssh::KnownHosts>(settings.KnownHosts, ssh::ParseHostKeyPolicy(settings.HostKeyPolicy));
  ctx->decryptPassword = std::move(decryptPassword);
  return ctx;
}

}  // namespace server::machine
