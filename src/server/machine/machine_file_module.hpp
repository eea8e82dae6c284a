#pragma once
// The web terminal and the machines' files: their long-lived parts, built in dependency order
// (members are destroyed in reverse: the terminals end before the repository and the services
// they use go).
//
// The machine registry is reached through `machines` (a machine's client, whether its row
// exists); upload copies run on `background`, which must be stopped before the module goes.
#include "base/ctx/route.hpp"
#include "base/ctx/permission.hpp"
#include "base/mysql/pool.hpp"
#include "server/machine/machine_file_handlers.hpp"
#include "server/machine/terminal_handlers.hpp"
#include "server/machine/machine_file_service.hpp"
#include "server/machine/terminal_session.hpp"
#include "server/machine/machine_file_store.hpp"

namespace base::utils {
class BackgroundExecutor;
class PeriodicTasks;
}

namespace server::devops {

class MachineModule;

class MachineFileModule {
 public:
  // Over the console's machine registry: its clients (MachineApp().GetCli) and rows.
  MachineFileModule(base::mysql::Pool& db, MachineModule& machines, base::ctx::PermissionCodeRegistry& permissions,
                    base::utils::BackgroundExecutor& background, base::utils::PeriodicTasks& tasks,
                    infrastructure::machine::TerminalOptions terminal = {});
  // `db`, `permissions`, `background` and `tasks` must outlive the module.
  MachineFileModule(base::mysql::Pool& db, application::MachineAccess machines,
                    base::ctx::PermissionCodeRegistry& permissions, base::utils::BackgroundExecutor& background,
                    base::utils::PeriodicTasks& tasks, infrastructure::machine::TerminalOptions terminal = {})
      : files_(db),
        app_(application::NewMachineFileApp(files_, machines, background)),
        terminals_(terminal),
        api_(*app_, machines, permissions),
        terminalApi_(std::move(machines), permissions, tasks, terminals_) {}
  MachineFileModule(const MachineFileModule&) = delete;
  MachineFileModule& operator=(const MachineFileModule&) = delete;

  // The feature's route tables (the router registers them under /api); the module must outlive
  // the served routes.
  std::vector<base::ctx::RouteTable> Routes();
  application::MachineFile& MachineFileApp() { return *app_; }
  infrastructure::machine::TerminalHub& Terminals() { return terminals_; }
  apis::MachineFile& Api() { return api_; }
  apis::MachineTerminal& TerminalApi() { return terminalApi_; }

 private:
  infrastructure::persistence::MachineFileRepo files_;
  std::unique_ptr<application::MachineFile> app_;
  infrastructure::machine::TerminalHub terminals_;
  apis::MachineFile api_;
  apis::MachineTerminal terminalApi_;
};

}  // namespace server::devops
