#include "server/devops/machine_module.hpp"

#include <string>

#include "base/config/config.hpp"
#include "base/utils/secret.hpp"
#include "server/devops/infrastructure/machine/known_hosts.hpp"

namespace server::devops {

namespace {

namespace ssh = infrastructure::machine;

// What every machine's client shares: the known-hosts store and policy, and the opening of the
// sealed passwords (a row still in the clear is used as it is).
std::shared_ptr<const ssh::SshContext> MakeContext(const base::config::Ssh& settings,
                                                   const base::utils::SecretBox& secrets) {
  auto ctx = std::make_shared<ssh::SshContext>();
  ctx->knownHosts = std::make_shared<ssh::KnownHosts>(settings.KnownHosts, ssh::ParseHostKeyPolicy(settings.HostKeyPolicy));
  ctx->decryptPassword = [&secrets](const std::string& stored) { return secrets.Open(stored); };
  return ctx;
}

}  // namespace

MachineModule::MachineModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets,
                             const base::config::Ssh& ssh, Options options)
    : machines_(db),
      scripts_(db),
      clients_(MakeContext(ssh, secrets), options.clients),
      app_(application::NewMachineApp(machines_, clients_, secrets)),
      scriptApp_(application::NewMachineScriptApp(scripts_, machines_)),
      api_(*app_, options.topTimeout),
      scriptApi_(*scriptApp_, *app_, options.scriptTimeout) {}

}  // namespace server::devops
