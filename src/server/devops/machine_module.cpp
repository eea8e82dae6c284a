#include "server/devops/machine_module.hpp"

#include <string>

#include "base/config/config.hpp"
#include "base/utils/secret.hpp"
#include "server/devops/infrastructure/machine/ssh_settings.hpp"

namespace server::devops {

namespace ssh = infrastructure::machine;

MachineModule::MachineModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets,
                             const base::config::Ssh& ssh, Options options)
    : machines_(db),
      scripts_(db),
      // Every machine's client shares the known-hosts store and policy, the time limits of the
      // ssh section and the opening of sealed passwords (a row still in the clear is used as it is).
      clients_(ssh::MakeSshContext(ssh, [&secrets](const std::string& stored) { return secrets.Open(stored); }),
               options.clients),
      app_(application::NewMachineApp(machines_, clients_, secrets)),
      scriptApp_(application::NewMachineScriptApp(scripts_, machines_)),
      api_(*app_, options.topTimeout),
      scriptApi_(*scriptApp_, *app_, options.scriptTimeout) {}

}  // namespace server::devops
