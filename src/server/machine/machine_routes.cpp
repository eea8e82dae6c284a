#include "server/machine/machine_routes.hpp"

#include "server/machine/machine_module.hpp"

namespace server::devops::routers {

std::vector<base::ctx::Route> MachineRoutes(MachineModule& m) {
  apis::Machine& h = m.Api();
  using base::ctx::Bind;
  return {
      //  method   path                 handler                                log             code
      {"GET",    "",                  Bind(h, &apis::Machine::Machines),      "",             "machine:list"},
      {"POST",   "",                  Bind(h, &apis::Machine::SaveMachine),   "保存机器信息", "machine:save"},
      {"DELETE", "delete/:id",        Bind(h, &apis::Machine::DeleteMachine), "删除机器",     "machine:del"},
      {"GET",    ":machineId/top",    Bind(h, &apis::Machine::Top),           "",             "machine:status"},
  };
}

std::vector<base::ctx::Route> MachineScriptRoutes(MachineModule& m) {
  apis::MachineScript& h = m.ScriptApi();
  using base::ctx::Bind;
  return {
      //  method   path                                 handler                                                log             code
      {"GET",    ":machineId/scripts",                Bind(h, &apis::MachineScript::MachineScripts),      "",             "machine:script:list"},
      {"POST",   ":machineId/scripts",                Bind(h, &apis::MachineScript::SaveMachineScript),   "保存脚本",     "machine:script:save"},
      {"DELETE", ":machineId/scripts/:scriptId",      Bind(h, &apis::MachineScript::DeleteMachineScript), "删除脚本",     "machine:script:del"},
      {"GET",    ":machineId/scripts/:scriptId/run",  Bind(h, &apis::MachineScript::RunMachineScript),    "执行机器脚本", "machine:script:run"},
  };
}

}  // namespace server::devops::routers

namespace server::devops {

std::vector<base::ctx::RouteTable> MachineModule::Routes() {
  return {{routers::kMachineGroup, routers::MachineRoutes(*this)},
          {routers::kMachineGroup, routers::MachineScriptRoutes(*this)}};
}

}  // namespace server::devops
