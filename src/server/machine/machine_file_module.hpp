#pragma once
// The web terminal and the machines' files: their long-lived parts, built in dependency order
// (members are destroyed in reverse: the terminals end before the store and the services they
// use go), and their route table.
//
// The machine registry is reached through `machines` (a machine's client, whether its row
// exists, whether it is hidden); upload copies run on `background`, which must be stopped before
// the module goes.
#include <vector>

#include "base/ctx/permission.hpp"
#include "base/ctx/route.hpp"
#include "base/mysql/pool.hpp"
#include "server/machine/machine_file_handlers.hpp"
#include "server/machine/machine_file_service.hpp"
#include "server/machine/machine_file_store.hpp"
#include "server/machine/terminal_handlers.hpp"
#include "server/machine/terminal_service.hpp"
#include "server/machine/terminal_session.hpp"

namespace base::utils {
class BackgroundExecutor;
class PeriodicTasks;
}

namespace server::machine {

class MachineModule;

class MachineFileModule {
 public:
  // Over the console's machine registry.
  MachineFileModule(base::mysql::Pool& db, MachineModule& machines, base::ctx::PermissionCodeRegistry& permissions,
                    base::utils::BackgroundExecutor& background, base::utils::PeriodicTasks& tasks,
                    TerminalOptions terminal = {});
  // `db`, `permissions`, `background` and `tasks` (the terminals' session checks) must outlive the module.
  MachineFileModule(base::mysql::Pool& db, MachineAccess machines, base::ctx::PermissionCodeRegistry& permissions,
                    base::utils::BackgroundExecutor& background, base::utils::PeriodicTasks& tasks,
                    TerminalOptions terminal = {})
      : store_(db),
        files_(store_, machines, background),
        terminals_(terminal),
        terminalService_(std::move(machines), terminals_),
        fileHandlers_(files_, permissions),
        terminalHandler_(terminalService_, permissions, tasks) {}
  MachineFileModule(const MachineFileModule&) = delete;
  MachineFileModule& operator=(const MachineFileModule&) = delete;

  // The feature's route table (the router registers it under /api); the module must outlive the
  // served routes.
  std::vector<base::ctx::RouteTable> Routes();
  MachineFileService& Files() { return files_; }
  TerminalHub& Terminals() { return terminals_; }

 private:
  MachineFileStore store_;
  MachineFileService files_;
  TerminalHub terminals_;
  TerminalService terminalService_;
  MachineFileHandlers fileHandlers_;
  TerminalHandler terminalHandler_;
};

}  // namespace server::machine
