#pragma once
// The machine registry, and the way every machine feature (terminal, files, scripts, status)
// gets a machine's shared SSH client:
//
//   std::shared_ptr<Cli> cli = machines.GetCli(machineId);
//   std::string out = cli->Run("uptime");            // or GetSession / OpenTerminal / GetSftpCli
//
// The client belongs to the cache: keep the shared_ptr only while the request (or the terminal)
// uses it, and get it again for the next one, so edits and deletes of the machine take effect.
//
// A machine with a project the account's scope does not cover is "hidden": it answers
// everywhere as one that does not exist.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/cache/record_changes.hpp"
#include "base/model/model.hpp"
#include "server/machine/cli_cache.hpp"
#include "server/machine/machine.hpp"
#include "server/machine/machine_deps.hpp"
#include "server/machine/machine_store.hpp"
#include "server/machine/status.hpp"

namespace base::utils {
class SecretBox;
}

namespace server::machine {

// The record kind machine edits are announced under.
inline constexpr std::string_view kMachineRecords = "machine";

// What the files and the terminal need of the machine registry (a test gives its own).
struct MachineAccess {
  // The machine's shared client; raises "获取客户端错误: %s".
  std::function<std::shared_ptr<Cli>(std::uint64_t machineId)> getCli;
  // Whether the machine's row exists.
  std::function<bool(std::uint64_t machineId)> exists;
  // Whether the machine is hidden from the scope (MachineService::Hidden).
  std::function<bool(std::uint64_t machineId, const ProjectScope& scope)> hidden;
};

class MachineService {
 public:
  // Over the store, the client cache, the box sealing passwords and the announcer of edits
  // (which closes the edited machine's client wherever it is cached), which must outlive it.
  // `topTimeout` bounds the status command.
  MachineService(MachineStore& machines, CliCache& clients, const base::utils::SecretBox& secrets,
                 base::cache::RecordChanges& changes, std::chrono::milliseconds topTimeout)
      : machines_(machines), clients_(clients), secrets_(secrets), changes_(changes), topTimeout_(topTimeout) {}

  // The machines of the scope: those without a project and those of the scope's projects.
  base::model::PageResult<MachineListRow> List(const ProjectScope& scope, const base::model::PageParam& page);
  // Whether the machine exists with a project the scope does not cover (a missing one is not
  // hidden: each route answers it as it does). False for "project:all" without a query.
  bool Hidden(std::uint64_t id, const ProjectScope& scope);
  bool Exists(std::uint64_t id);

  // Within the scope first (nothing checked for "project:all"): an edit of a hidden or missing
  // machine raises "该机器不存在", a project out of the scope "项目不存在", and taking a machine
  // out of its project (projectId 0), which would hand it to every account, "无权将机器移出项目".
  // Then tests the login with the machine's clear password ("该机器无法连接", the cause logged,
  // and the limit of connection_test.hpp; nothing is stored), then refuses a second row of the
  // same ip, port and user name ("该机器信息已存在"). An edit of a missing id raises "该机器不存在".
  // The password is stored sealed; an edit drops the machine's cached client, so the next use
  // connects with the new settings.
  // keepPassword (an edit whose form leaves the password out) keeps the stored one, sealed as it
  // is, and tests the login with it: the id must name a machine ("保留密码时id不能为空",
  // "该机器不存在") and the ip and port stay as they are ("机器地址已修改, 请重新输入密码"), since
  // a stored password only goes to the address it was given for. A password in the form is used
  // as on any save.
  void Save(Machine& machine, bool keepPassword, const ProjectScope& scope);
  // Deletes the machine, its file entries and its own scripts in one transaction ("删除失败：%s")
  // and drops its client (its sessions end). An id without a row, or a hidden one, changes nothing.
  void Delete(std::uint64_t id, const ProjectScope& scope);

  // The machine's shared client, connected (a connection that broke since its last use is made
  // again). Raises "获取客户端错误: %s" ("机器不存在", or why it cannot connect).
  std::shared_ptr<Cli> GetCli(std::uint64_t id);
  // The same unless the machine is hidden from the scope, which raises "获取客户端错误: 机器不存在"
  // as for a missing machine.
  std::shared_ptr<Cli> GetCli(std::uint64_t id, const ProjectScope& scope);

  // The machine's status (top). A command that fails is the machine's fault (a server error); a
  // connection that cannot carry it raises "获取客户端错误: %s".
  Top Status(std::uint64_t id, const ProjectScope& scope);

  // The registry as the files and the terminal use it.
  MachineAccess Access();

 private:
  // The stored (sealed) password an edit with keepPassword keeps, or nothing when its form names
  // a password after all.
  std::optional<std::string> KeptPassword(const Machine& machine);
  void CheckScope(const Machine& machine, const ProjectScope& scope);

  MachineStore& machines_;
  CliCache& clients_;
  const base::utils::SecretBox& secrets_;
  base::cache::RecordChanges& changes_;
  const std::chrono::milliseconds topTimeout_;
};

}  // namespace server::machine
