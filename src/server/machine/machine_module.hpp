#pragma once
// The machine feature's long-lived parts, built in dependency order and destroyed in reverse: the
// stores, the SSH client cache (its context from the ssh settings; closing every client when it
// goes), the services and the handlers; and its route table.
//
// The terminal and the files (MachineFileModule) take the module and get a machine's client
// through Machines().GetCli(machineId).
#include <chrono>
#include <memory>
#include <vector>

#include "base/cache/record_changes.hpp"
#include "base/ctx/permission.hpp"
#include "base/ctx/route.hpp"
#include "base/mysql/pool.hpp"
#include "server/machine/machine_handlers.hpp"
#include "server/machine/machine_script_handlers.hpp"
#include "server/machine/machine_script_service.hpp"
#include "server/machine/machine_script_store.hpp"
#include "server/machine/machine_service.hpp"
#include "server/machine/machine_store.hpp"

namespace base::config {
struct Ssh;
}
namespace base::utils {
class PeriodicTasks;
class SecretBox;
}

namespace server::machine {

class MachineModule {
 public:
  struct Options {
    CliCacheOptions clients;
    std::chrono::milliseconds topTimeout = std::chrono::seconds(30);     // the status command
    std::chrono::milliseconds scriptTimeout = std::chrono::minutes(10);  // one script run
  };

  // `db`, `secrets`, `permissions` (the registry the permission check asks; the handlers ask it
  // for project:all) and `changes` must outlive the module; `sshSettings` (known hosts, host key policy)
  // is read here; the client cache's janitor runs on `tasks`, which must outlive the module too.
  // Machine edits are announced to `changes`, which closes the machine's client
  // wherever it is cached; without it they are seen by this process only.
  MachineModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets, const base::config::Ssh& sshSettings,
                base::ctx::PermissionCodeRegistry& permissions, base::utils::PeriodicTasks& tasks, Options options,
                base::cache::RecordChanges& changes)
      : MachineModule(db, secrets, sshSettings, permissions, tasks, std::move(options), nullptr, &changes) {}
  MachineModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets, const base::config::Ssh& sshSettings,
                base::ctx::PermissionCodeRegistry& permissions, base::utils::PeriodicTasks& tasks, Options options)
      : MachineModule(db, secrets, sshSettings, permissions, tasks, std::move(options),
                      std::make_unique<base::cache::LocalRecordChanges>(), nullptr) {}
  MachineModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets, const base::config::Ssh& sshSettings,
                base::ctx::PermissionCodeRegistry& permissions, base::utils::PeriodicTasks& tasks)
      : MachineModule(db, secrets, sshSettings, permissions, tasks, Options{}) {}
  ~MachineModule();
  MachineModule(const MachineModule&) = delete;
  MachineModule& operator=(const MachineModule&) = delete;

  // The feature's route table (the router registers it under /api); the module must outlive the
  // served routes.
  std::vector<base::ctx::RouteTable> Routes();
  // The registry and every machine's client (GetCli).
  MachineService& Machines() { return machines_; }
  CliCache& Clients() { return clients_; }

 private:
  MachineModule(base::mysql::Pool& db, const base::utils::SecretBox& secrets, const base::config::Ssh& sshSettings,
                base::ctx::PermissionCodeRegistry& permissions, base::utils::PeriodicTasks& tasks, Options options,
                std::unique_ptr<base::cache::RecordChanges> own, base::cache::RecordChanges* changes);

  std::unique_ptr<base::cache::RecordChanges> ownChanges_;  // when none was given
  base::cache::RecordChanges& changes_;
  MachineStore machineStore_;
  MachineScriptStore scriptStore_;
  CliCache clients_;
  MachineService machines_;
  MachineScriptService scripts_;
  MachineHandlers machineHandlers_;
  MachineScriptHandlers scriptHandlers_;
};

}  // namespace server::machine
