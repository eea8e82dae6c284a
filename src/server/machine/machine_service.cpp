#include "server/machine/machine_service.hpp"

#include <exception>
#include <string>

#include <fmt/format.h>

#include "base/biz/errors.hpp"
#include "base/ssh/ssh_error.hpp"
#include "base/utils/secret.hpp"
#include "server/common/connection_test.hpp"
#include "server/common/kept_password.hpp"
#include "server/machine/stored_row.hpp"

namespace server::machine {


base::model::PageResult<MachineListRow> MachineService::List(const ProjectScope& scope,
                                                             const base::model::PageParam& page) {
  return machines_.List(scope, page);
}

bool MachineService::Hidden(std::uint64_t id, const ProjectScope& scope) {
  if (scope.all) return false;
  auto placed = machines_.PlacementOf(id, scope);
  return placed && !placed->covered;
}

bool MachineService::Exists(std::uint64_t id) { return machines_.ById(id, {"name"}).has_value(); }

void MachineService::CheckScope(const Machine& machine, const ProjectScope& scope) {
  if (scope.all) return;
  std::uint64_t current = 0;  // a new machine has no project yet
  if (machine.Id != 0) {
    auto placed = machines_.PlacementOf(machine.Id, scope);
    if (!placed || !placed->covered) throw base::biz::NotFound("该机器不存在");
    current = placed->projectId;
  }
  if (machine.ProjectId == current) return;
  // A refusal of the right, said with the client code the console shows as a message.
  if (machine.ProjectId == 0) throw base::biz::ClientError("无权将机器移出项目");
  if (!machines_.IsMember(machine.ProjectId, scope.accountId)) throw base::biz::NotFound("项目不存在");
}

void MachineService::Save(Machine& machine, bool keepPassword, const ProjectScope& scope) {
  CheckScope(machine, scope);
  const std::optional<std::string> kept = keepPassword ? KeptPassword(machine) : std::nullopt;
  common::SharedConnectionTests().Run(machine.ModifierId, "该机器无法连接",
                                      fmt::format("机器 {}:{} 用户 {}", machine.Ip, machine.Port, machine.Username),
                                      [&] {
                                        if (kept) machine.Password = secrets_.Open(*kept);
                                        clients_.TestConn(machine);  // the password in the clear
                                      });

  // An update of a missing row would change nothing and still answer success.
  if (machine.Id != 0 && !machines_.ById(machine.Id, {"id"})) throw base::biz::NotFound("该机器不存在");
  const std::optional<std::uint64_t> holder = machines_.IdentityHolder(machine);
  if (holder && *holder != machine.Id) throw base::biz::ClientError("该机器信息已存在");

  machine.Password = kept ? common::KeptSealed(secrets_, *kept) : secrets_.Seal(machine.Password);
  base::model::Err err;
  if (machine.Id != 0) {
    err = machines_.Update(machine);
    // After the write: a client being built from the old row meanwhile is not kept either.
    changes_.Changed(kMachineRecords, machine.Id);
  } else {
    err = machines_.Create(machine);
  }
  // A write that failed because a simultaneous save took the identity first (the table's unique
  // key) is the duplicate it is; anything else is logged.
  if (err && base::model::IsDuplicateKey(err)) throw base::biz::ClientError("该机器信息已存在");
  RaiseWriteFailed(err, "保存机器信息失败");
}

void MachineService::Delete(std::uint64_t id, const ProjectScope& scope) {
  // A machine out of the account's scope is deleted as a missing one is: nothing changes.
  if (Hidden(id, scope)) return;
  base::model::Err err = machines_.Delete(id);
  // After the transaction, so a client built from the row just before it is dropped too.
  changes_.Changed(kMachineRecords, id);
  if (err) throw base::biz::ClientError(fmt::format("删除失败：{}", err.Error()));
}

std::shared_ptr<Cli> MachineService::GetCli(std::uint64_t id, const ProjectScope& scope) {
  if (Hidden(id, scope)) throw base::biz::NotFound("获取客户端错误: 机器不存在");
  return GetCli(id);
}

std::shared_ptr<Cli> MachineService::GetCli(std::uint64_t id) {
  const MachineLoader loader = [this](std::uint64_t machineId) {
    return machines_.ById(machineId);
  };
  for (int attempt = 0;; ++attempt) {
    try {
      std::shared_ptr<Cli> cli = clients_.GetCli(id, loader);
      // A connection that broke since the last use (server restart, network) is made again
      // here, so the request's own session does not fail on it.
      if (!cli->Connected()) cli->Connect();
      return cli;
    } catch (const ssh::SshError& e) {
      // Closed: the machine was edited or deleted while this request held its old client;
      // the cache has the current one.
      if (e.Code() == ssh::SshErrc::Closed && attempt == 0) continue;
      throw base::biz::Unavailable(fmt::format("获取客户端错误: {}", e.what()));
    } catch (const base::biz::BizError& e) {
      throw base::biz::Unavailable(fmt::format("获取客户端错误: {}", e.Error()));
    } catch (const std::exception& e) {
      throw base::biz::Unavailable(fmt::format("获取客户端错误: {}", e.what()));
    }
  }
}

Top MachineService::Status(std::uint64_t id, const ProjectScope& scope) {
  auto cli = GetCli(id, scope);
  std::string output;
  try {
    output = cli->Run(std::string(kTopCommand), topTimeout_);
  } catch (const ssh::SshError& e) {
    // The command itself failing is a fault of the machine's top (a server error). A connection
    // that cannot carry it (server gone, session limit, no answer) is said as it is.
    if (e.Code() == ssh::SshErrc::Command) throw;
    throw base::biz::Unavailable(fmt::format("获取客户端错误: {}", e.what()));
  }
  return ParseTop(output);
}

MachineAccess MachineService::Access() {
  return MachineAccess{
      .getCli = [this](std::uint64_t id) { return GetCli(id); },
      .exists = [this](std::uint64_t id) { return Exists(id); },
      .hidden = [this](std::uint64_t id, const ProjectScope& scope) { return Hidden(id, scope); },
  };
}

std::optional<std::string> MachineService::KeptPassword(const Machine& machine) {
  if (machine.Id == 0) throw base::biz::ClientError(std::string(common::kKeepPasswordNeedsId));
  std::optional<Machine> stored = machines_.ById(machine.Id);
  if (!stored) throw base::biz::NotFound("该机器不存在");
  if (!machine.Password.empty()) return std::nullopt;
  if (stored->Ip != machine.Ip || stored->Port != machine.Port)
    throw base::biz::ClientError("机器地址已修改, 请重新输入密码");
  return std::move(stored->Password);
}

}  // namespace server::machine
