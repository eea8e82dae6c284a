#include "server/machine/machine_module.hpp"

#include <string>

#include "base/config/config.hpp"
#include "base/utils/secret.hpp"
#include "server/machine/ssh_settings.hpp"

namespace server::devops {

namespace ssh = infrastructure::machine;

namespace {
// What the client was built from: a changed digest means the cached client is stale.
constexpr std::string_view kMachineVersionsSql =
    "SELECT id, MD5(CONCAT_WS(CHAR(31), ip, port, username, password, update_time)) FROM t_machine";
}  // namespace

MachineModule::MachineModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets,
                             const base::config::Ssh& ssh, base::ctx::PermissionCodeRegistry& permissions,
                             base::utils::PeriodicTasks& tasks, Options options,
                             std::unique_ptr<base::cache::RecordChanges> own,
                             base::cache::RecordChanges* changes)
    : ownChanges_(std::move(own)),
      changes_(changes ? *changes : *ownChanges_),
      machines_(db),
      scripts_(db),
      members_(db),
      // Every machine's client shares the known-hosts store and policy, the time limits of the
      // ssh section and the opening of sealed passwords (a row still in the clear is used as it is).
      clients_(ssh::MakeSshContext(ssh, [&secrets](const std::string& stored) { return secrets.Open(stored); }),
               tasks, options.clients),
      app_(application::NewMachineApp(machines_, members_, clients_, secrets, changes_)),
      scriptApp_(application::NewMachineScriptApp(scripts_, machines_)),
      api_(*app_, permissions, options.topTimeout),
      scriptApi_(*scriptApp_, *app_, permissions, options.scriptTimeout) {
  changes_.Watch(std::string(application::kMachineRecords), std::string(kMachineVersionsSql),
                 [this](std::uint64_t id) { clients_.Close(id); });
}

// Before the cache goes: no close may reach it afterwards.
MachineModule::~MachineModule() { changes_.Unwatch(application::kMachineRecords); }

}  // namespace server::devops
