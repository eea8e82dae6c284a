#include "server/machine/machine_module.hpp"

#include <string>

#include "base/config/config.hpp"
#include "base/utils/secret.hpp"
#include "server/machine/ssh_settings.hpp"

namespace server::machine {

namespace {
// What the client was built from: a changed digest means the cached client is stale.
constexpr std::string_view kMachineVersionsSql =
    "SELECT id, MD5(CONCAT_WS(CHAR(31), ip, port, username, password, update_time)) FROM t_machine";
}  // namespace

MachineModule::MachineModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets,
                             const base::config::Ssh& sshSettings, base::ctx::PermissionCodeRegistry& permissions,
                             base::utils::PeriodicTasks& tasks, Options options, std::unique_ptr<base::cache::RecordChanges> own,
                             base::cache::RecordChanges* changes)
    : ownChanges_(std::move(own)),
      changes_(changes ? *changes : *ownChanges_),
      machineStore_(db),
      scriptStore_(db),
      // Every machine's client shares the known-hosts store and policy, the time limits of the
      // ssh section and the opening of sealed passwords (a row still in the clear is used as it is).
      clients_(MakeSshContext(sshSettings, [&secrets](const std::string& stored) { return secrets.Open(stored); }),
               tasks, options.clients),
      machines_(machineStore_, clients_, secrets, changes_, options.topTimeout),
      scripts_(scriptStore_, machines_, options.scriptTimeout),
      machineHandlers_(machines_, permissions),
      scriptHandlers_(scripts_, permissions) {
  changes_.Watch(std::string(kMachineRecords), std::string(kMachineVersionsSql),
                 [this](std::uint64_t id) { clients_.Close(id); });
}

// Before the cache goes: no close may reach it afterwards.
MachineModule::~MachineModule() { changes_.Unwatch(kMachineRecords); }

std::vector<base::ctx::RouteTable> MachineModule::Routes() {
  using base::ctx::Bind;
  MachineHandlers& m = machineHandlers_;
  MachineScriptHandlers& s = scriptHandlers_;
  return {
      {"machines",
       {
           //  method   path                 handler                              log             code
           {"GET",    "",                  Bind(m, &MachineHandlers::List),     "",             "machine:list"},
           {"POST",   "",                  Bind(m, &MachineHandlers::Save),     "保存机器信息", "machine:save"},
           {"DELETE", "delete/:id",        Bind(m, &MachineHandlers::Delete),   "删除机器",     "machine:del"},
           {"GET",    ":machineId/top",    Bind(m, &MachineHandlers::Status),   "",             "machine:status"},
       }},
      {"machines",
       {
           //  method   path                                 handler                                   log             code
           {"GET",    ":machineId/scripts",                Bind(s, &MachineScriptHandlers::List),    "",             "machine:script:list"},
           {"POST",   ":machineId/scripts",                Bind(s, &MachineScriptHandlers::Save),    "保存脚本",     "machine:script:save"},
           {"DELETE", ":machineId/scripts/:scriptId",      Bind(s, &MachineScriptHandlers::Delete),  "删除脚本",     "machine:script:del"},
           {"GET",    ":machineId/scripts/:scriptId/run",  Bind(s, &MachineScriptHandlers::Run),     "执行机器脚本", "machine:script:run"},
       }},
  };
}

}  // namespace server::machine
