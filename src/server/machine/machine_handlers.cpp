#include "server/machine/machine_handlers.hpp"

#include <string>
#include <vector>

#include "base/biz/assert.hpp"
#include "base/utils/copy.hpp"
#include "base/utils/sprintf.hpp"
#include "base/webx/webx.hpp"
#include "server/machine/machine_form.hpp"
#include "server/common/save_form.hpp"
#include "server/machine/machine_vo.hpp"
#include "server/project/project_scope_of.hpp"
#include "server/machine/cli.hpp"
#include "base/ssh/ssh_error.hpp"
#include "server/machine/status.hpp"

namespace server::devops::apis {

namespace {

namespace ssh = infrastructure::machine;

// A positive path id, else the message.
std::uint64_t PositivePathId(base::ctx::ReqCtx& rc, std::string_view name, std::string_view msg) {
  const std::int64_t v = base::webx::PathParamInt(*rc.WebCtx, name);
  base::biz::IsTrue(v > 0, msg);
  return static_cast<std::uint64_t>(v);
}

}  // namespace

std::uint64_t GetMachineId(base::ctx::ReqCtx& rc) { return PositivePathId(rc, "machineId", "machineId错误"); }

void Machine::Machines(base::ctx::ReqCtx& rc) {
  auto page = base::webx::GetPageParam(*rc.WebCtx);
  std::vector<vo::MachineVO> list;
  rc.ResData =
      MachineApp.GetMachineList(application::ScopeOf(Permissions, rc), domain::entity::Machine{}, page, list).ToJson();
}

void Machine::SaveMachine(base::ctx::ReqCtx& rc) {
  form::MachineForm f;
  form::BindSaveForm(*rc.WebCtx, f);
  // No request parameter is recorded: the form holds the password.
  domain::entity::Machine machine;
  if (auto err = base::utils::Copy(machine, f)) throw std::runtime_error(err.Error());
  machine.SetBaseInfo(rc.LoginAccount);
  MachineApp.CheckSave(machine, application::ScopeOf(Permissions, rc));
  MachineApp.Save(machine, f.KeepPassword);
}

void Machine::DeleteMachine(base::ctx::ReqCtx& rc) {
  const std::uint64_t id = PositivePathId(rc, "id", "id错误");
  rc.ReqParam = id;
  // A machine out of the account's scope is deleted as a missing one is: nothing changes.
  if (MachineApp.Hidden(id, application::ScopeOf(Permissions, rc))) return;
  MachineApp.Delete(id);
}

void Machine::Top(base::ctx::ReqCtx& rc) {
  const std::uint64_t machineId = GetMachineId(rc);
  auto cli = MachineApp.GetCli(machineId, application::ScopeOf(Permissions, rc));
  std::string output;
  try {
    output = cli->Run(std::string(ssh::kTopCommand), topTimeout_);
  } catch (const ssh::SshError& e) {
    // The command itself failing is a fault of the machine's top (a server error). A connection
    // that cannot carry it (server gone, session limit, no answer) is said as it is.
    if (e.Code() == ssh::SshErrc::Command) throw;
    throw base::biz::NewBizErr(base::utils::Sprintf("获取客户端错误: %s", e.what()));
  }
  rc.ResData = ssh::ParseTop(output);
}

}  // namespace server::devops::apis
