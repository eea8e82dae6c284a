#pragma once
// The machine registry service, and the way every machine feature (terminal, files, scripts,
// status) gets a machine's shared SSH client:
//
//   std::shared_ptr<infrastructure::machine::Cli> cli = machineApp.GetCli(machineId);
//   std::string out = cli->Run("uptime");            // or GetSession / OpenTerminal / GetSftpCli
//
// The client belongs to the cache: keep the shared_ptr only while the request (or the terminal)
// uses it, and get it again for the next one, so edits and deletes of the machine take effect.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cache/record_changes.hpp"
#include "base/model/error.hpp"
#include "base/model/model.hpp"
#include "server/machine/machine.hpp"
#include "server/project/project_scope.hpp"
#include "server/machine/machine_repository.hpp"
#include "server/project/project_repository.hpp"

namespace base::utils {
class SecretBox;
}
namespace server::devops::infrastructure::machine {
class Cli;
class CliCache;
}  // namespace server::devops::infrastructure::machine

namespace server::devops::application {

class Machine {
 public:
  virtual ~Machine() = default;

  // The machines of the scope: those without a project and those of the scope's projects.
  virtual base::model::PageResult<domain::entity::MachineListRow> GetMachineList(
      const domain::entity::ProjectScope& scope, const domain::entity::Machine& condition,
      const base::model::PageParam& page, std::vector<domain::entity::MachineListRow>& list,
      const std::vector<std::string>& order = {}) = 0;
  // Whether the machine exists with a project the scope does not cover. Such a machine answers
  // everywhere as one that does not exist; a missing one is not hidden (each route answers it as
  // it does). False for "project:all" without a query.
  virtual bool Hidden(std::uint64_t id, const domain::entity::ProjectScope& scope) = 0;
  // Before a save, nothing for "project:all": an edit of a hidden or missing machine raises
  // "该机器不存在", a project out of the scope "项目不存在", and taking a machine out of its
  // project (projectId 0), which would hand it to every account, "无权将机器移出项目".
  virtual void CheckSave(const domain::entity::Machine& machine, const domain::entity::ProjectScope& scope) = 0;
  virtual base::model::Err GetMachine(domain::entity::Machine& condition, const std::vector<std::string>& cols = {}) = 0;
  // The stored row (its password sealed), or nothing.
  virtual std::optional<domain::entity::Machine> GetById(std::uint64_t id, const std::vector<std::string>& cols = {}) = 0;

  // Tests the login with the machine's clear password first ("该机器无法连接", the cause logged,
  // and the limit of connection_test.hpp; nothing is stored), then refuses a second row of the same ip, port and user name ("该机器信息已存在").
  // An edit of a missing id raises "该机器不存在". The password is stored sealed; an edit drops
  // the machine's cached client, so the next use connects with the new settings.
  // keepPassword (an edit whose form leaves the password out) keeps the stored one, sealed as it
  // is, and tests the login with it: the id must name a machine ("保留密码时id不能为空",
  // "该机器不存在") and the ip and port stay as they are ("机器地址已修改, 请重新输入密码"), since a
  // stored password only goes to the address it was given for. A password in the form is used
  // as on any save.
  virtual void Save(domain::entity::Machine& machine, bool keepPassword) = 0;
  // Deletes the machine, its file entries and its own scripts in one transaction ("删除失败：%s")
  // and drops its client (its sessions end). An id without a row changes nothing.
  virtual void Delete(std::uint64_t id) = 0;

  // The machine's shared client, connected (a connection that broke since its last use is made
  // again). Raises BizError "获取客户端错误: %s" ("机器不存在", or why it cannot connect).
  virtual std::shared_ptr<infrastructure::machine::Cli> GetCli(std::uint64_t id) = 0;
  // The same unless the machine is hidden from the scope, which raises "获取客户端错误: 机器不存在"
  // as for a missing machine.
  virtual std::shared_ptr<infrastructure::machine::Cli> GetCli(std::uint64_t id,
                                                               const domain::entity::ProjectScope& scope) = 0;
};

// The service over its repositories (the members one for the scope of saves), the client cache,
// the box sealing passwords and the announcer of edits (which closes the edited machine's client
// wherever it is cached), which must outlive it.
std::unique_ptr<Machine> NewMachineApp(domain::repository::Machine& machines,
                                       domain::repository::ProjectMemeber& members,
                                       infrastructure::machine::CliCache& clients,
                                       const base::utils::SecretBox& secrets, base::cache::RecordChanges& changes);

// The record kind machine edits are announced under.
inline constexpr std::string_view kMachineRecords = "machine";

}  // namespace server::devops::application
