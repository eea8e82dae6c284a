#include "server/machine/machine_file_module.hpp"

#include "server/machine/machine_module.hpp"

namespace server::devops {

namespace {

application::MachineAccess AccessOf(MachineModule& machines) {
  return application::MachineAccess{
      .getCli = [&machines](std::uint64_t id) { return machines.MachineApp().GetCli(id); },
      .exists = [&machines](std::uint64_t id) { return machines.MachineApp().GetById(id, {"name"}).has_value(); },
      .hidden = [&machines](std::uint64_t id, const domain::entity::ProjectScope& scope) {
        return machines.MachineApp().Hidden(id, scope);
      },
  };
}

}  // namespace

MachineFileModule::MachineFileModule(base::mysql::Pool& db, MachineModule& machines,
                                     base::ctx::PermissionCodeRegistry& permissions,
                                     base::utils::BackgroundExecutor& background, base::utils::PeriodicTasks& tasks,
                                     infrastructure::machine::TerminalOptions terminal)
    : MachineFileModule(db, AccessOf(machines), permissions, background, tasks, terminal) {}

}  // namespace server::devops
