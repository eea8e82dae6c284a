/*
 * Registers two route tables under the same machines prefix, one for the machines themselves and
 * one for their scripts. Both take their handlers from the same MachineModule, but each has its
 * own function, so a caller wanting both must call both.
 */
#include "server/devops/routers/machine_router.hpp"

#include "base/ctx/route.hpp"
#include "server/devops/machine_module.hpp"

namespace server::devops::routers {

void InitMachineRouter(base::http::RouterGroup& api, MachineModule& m) {
  apis::Machine& h = m.Api();
  using base::ctx::Bind;

  auto g = api.Group("machines");
  // The literal segment comes before the id here, so machine 7 is removed with DELETE
  // machines/delete/7, not DELETE machines/7.
  base::ctx::RegisterRoutes(g, {
      //  method   path                 handler                                log
      {"GET",    "",                  Bind(h, &apis::Machine::Machines)},
      {"POST",   "",                  Bind(h, &apis::Machine::SaveMachine),   "保存机器信息"},
      {"DELETE", "delete/:id",        Bind(h, &apis::Machine::DeleteMachine), "删除机器"},
      {"GET",    ":machineId/top",    Bind(h, &apis::Machine::Top)},
  });
}

void InitMachineScriptRouter(base::http::RouterGroup& api, MachineModule& m) {
  apis::MachineScript& h = m.ScriptApi();
  using base::ctx::Bind;

  auto g = api.Group("machines");
  // Running a script is a GET, yet it carries a log text and a code like the rows that save and
  // delete. For script 5 of machine 3 the path is machines/3/scripts/5/run.
  base::ctx::RegisterRoutes(g, {
      //  method   path                                 handler                                                log             code
      {"GET",    ":machineId/scripts",                Bind(h, &apis::MachineScript::MachineScripts)},
      {"POST",   ":machineId/scripts",                Bind(h, &apis::MachineScript::SaveMachineScript),   "保存脚本",     "machine:script:save"},
      {"DELETE", ":machineId/scripts/:scriptId",      Bind(h, &apis::MachineScript::DeleteMachineScript), "删除脚本",     "machine:script:del"},
      {"GET",    ":machineId/scripts/:scriptId/run",  Bind(h, &apis::MachineScript::RunMachineScript),    "执行机器脚本", "machine:script:run"},
  });
}

}  // namespace server::devops::routers
