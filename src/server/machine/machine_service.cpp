#include "server/machine/machine_service.hpp"

#include <exception>

#include "base/biz/assert.hpp"
#include "base/biz/biz_error.hpp"
#include "base/utils/secret.hpp"
#include "base/utils/sprintf.hpp"
#include "server/common/connection_test.hpp"
#include "server/common/kept_password.hpp"
#include "server/machine/cli.hpp"
#include "server/machine/cli_cache.hpp"
#include "base/ssh/ssh_error.hpp"

namespace server::devops::application {

namespace {

using Row = domain::entity::Machine;
using domain::entity::ProjectScope;
namespace ssh = infrastructure::machine;

class machineAppImpl final : public Machine {
 public:
  machineAppImpl(domain::repository::Machine& machines, domain::repository::ProjectMemeber& members,
                 ssh::CliCache& clients, const base::utils::SecretBox& secrets, base::cache::RecordChanges& changes)
      : machineDao_(machines), members_(members), clients_(clients), secrets_(secrets), changes_(changes) {}

  base::model::PageResult<domain::entity::MachineListRow> GetMachineList(
      const ProjectScope& scope, const Row& condition, const base::model::PageParam& page,
      std::vector<domain::entity::MachineListRow>& list, const std::vector<std::string>& order) override {
    return machineDao_.GetMachineList(scope, condition, page, list, order);
  }

  bool Hidden(std::uint64_t id, const ProjectScope& scope) override {
    if (scope.all) return false;
    auto placed = machineDao_.PlacementOf(id, scope);
    return placed && !placed->covered;
  }

  void CheckSave(const Row& machine, const ProjectScope& scope) override {
    if (scope.all) return;
    std::uint64_t current = 0;  // a new machine has no project yet
    if (machine.Id != 0) {
      auto placed = machineDao_.PlacementOf(machine.Id, scope);
      base::biz::IsTrue(placed && placed->covered, "该机器不存在");
      current = placed->projectId;
    }
    if (machine.ProjectId == current) return;
    base::biz::IsTrue(machine.ProjectId != 0, "无权将机器移出项目");
    base::biz::IsTrue(members_.IsMember(machine.ProjectId, scope.accountId), "项目不存在");
  }

  base::model::Err GetMachine(Row& condition, const std::vector<std::string>& cols) override {
    return machineDao_.GetMachine(condition, cols);
  }

  std::optional<Row> GetById(std::uint64_t id, const std::vector<std::string>& cols) override {
    return machineDao_.GetById(id, cols);
  }

  void Save(Row& machine, bool keepPassword) override {
    const std::optional<std::string> kept = keepPassword ? KeptPassword(machine) : std::nullopt;
    SharedConnectionTests().Run(machine.ModifierId, "该机器无法连接",
                                base::utils::Sprintf("机器 %s:%d 用户 %s", machine.Ip, machine.Port, machine.Username),
                                [&] {
                                  if (kept) machine.Password = secrets_.Open(*kept);
                                  clients_.TestConn(machine);  // the password in the clear
                                });

    if (machine.Id != 0) {
      // An update of a missing row would change nothing and still answer success.
      base::biz::IsTrue(machineDao_.GetById(machine.Id, {"id"}).has_value(), "该机器不存在");
    }
    const std::optional<std::uint64_t> holder = IdentityHolder(machine);
    base::biz::IsTrue(!holder || *holder == machine.Id, "该机器信息已存在");

    machine.Password = kept ? KeptSealed(secrets_, *kept) : secrets_.Seal(machine.Password);
    if (machine.Id != 0) {
      base::model::Err err = machineDao_.UpdateById(machine);
      // After the write: a client being built from the old row meanwhile is not kept either.
      changes_.Changed(kMachineRecords, machine.Id);
      if (err) SaveFailed(err);
    } else if (base::model::Err err = machineDao_.Create(machine)) {
      SaveFailed(err);
    }
  }

  void Delete(std::uint64_t id) override {
    base::model::Err err = machineDao_.Delete(id);
    // After the transaction, so a client built from the row just before it is dropped too.
    changes_.Changed(kMachineRecords, id);
    base::biz::ErrIsNilAppendErr(err, "删除失败：%s");
  }

  std::shared_ptr<ssh::Cli> GetCli(std::uint64_t id, const ProjectScope& scope) override {
    if (Hidden(id, scope)) throw base::biz::NewBizErr("获取客户端错误: 机器不存在");
    return GetCli(id);
  }

  std::shared_ptr<ssh::Cli> GetCli(std::uint64_t id) override {
    const ssh::MachineLoader loader = [this](std::uint64_t machineId) { return machineDao_.GetById(machineId); };
    for (int attempt = 0;; ++attempt) {
      try {
        std::shared_ptr<ssh::Cli> cli = clients_.GetCli(id, loader);
        // A connection that broke since the last use (server restart, network) is made again
        // here, so the request's own session does not fail on it.
        if (!cli->Connected()) cli->Connect();
        return cli;
      } catch (const ssh::SshError& e) {
        // Closed: the machine was edited or deleted while this request held its old client;
        // the cache has the current one.
        if (e.Code() == ssh::SshErrc::Closed && attempt == 0) continue;
        throw base::biz::NewBizErr(base::utils::Sprintf("获取客户端错误: %s", e.what()));
      } catch (const base::biz::BizError& e) {
        throw base::biz::NewBizErr(base::utils::Sprintf("获取客户端错误: %s", e.Error()));
      } catch (const std::exception& e) {
        throw base::biz::NewBizErr(base::utils::Sprintf("获取客户端错误: %s", e.what()));
      }
    }
  }

 private:
  // The id of the row with the machine's ip, port and user name, if any.
  std::optional<std::uint64_t> IdentityHolder(const Row& machine) {
    Row same;
    same.Ip = machine.Ip;
    same.Port = machine.Port;
    same.Username = machine.Username;
    base::model::Err err = machineDao_.GetMachine(same, {"id"});
    if (err == base::model::ErrRecordNotFound) return std::nullopt;
    // A failed lookup must not pass for "no such machine": the duplicate would be stored.
    base::biz::ErrIsNil(err, "查询失败");
    return same.Id;
  }

  // The stored (sealed) password an edit with keepPassword keeps, or nothing when its form names
  // a password after all.
  std::optional<std::string> KeptPassword(const Row& machine) {
    base::biz::IsTrue(machine.Id != 0, kKeepPasswordNeedsId);
    std::optional<Row> stored = machineDao_.GetById(machine.Id);
    base::biz::IsTrue(stored.has_value(), "该机器不存在");
    if (!machine.Password.empty()) return std::nullopt;
    base::biz::IsTrue(stored->Ip == machine.Ip && stored->Port == machine.Port, "机器地址已修改, 请重新输入密码");
    return std::move(stored->Password);
  }

  // A write that failed because a simultaneous save took the identity first (the table's unique
  // key) is the duplicate it is; anything else is logged.
  [[noreturn]] void SaveFailed(const base::model::Err& err) {
    base::biz::IsTrue(!base::model::IsDuplicateKey(err), "该机器信息已存在");
    base::biz::ErrIsNil(err, "保存机器信息失败");
    throw base::biz::NewBizErr("保存机器信息失败");  // not reached: err is present
  }

  domain::repository::Machine& machineDao_;
  domain::repository::ProjectMemeber& members_;
  ssh::CliCache& clients_;
  const base::utils::SecretBox& secrets_;
  base::cache::RecordChanges& changes_;
};

}  // namespace

std::unique_ptr<Machine> NewMachineApp(domain::repository::Machine& machines,
                                       domain::repository::ProjectMemeber& members, ssh::CliCache& clients,
                                       const base::utils::SecretBox& secrets, base::cache::RecordChanges& changes) {
  return std::make_unique<machineAppImpl>(machines, members, clients, secrets, changes);
}

}  // namespace server::devops::application
