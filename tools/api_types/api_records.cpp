// The answers the console reads, by route, and the one list of server headers the generator
// includes: when a record moves, only the includes here change.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/model/describe.hpp"
#include "base/model/model.hpp"
#include "server/machine/machine_file_vo.hpp"
#include "server/machine/machine_vo.hpp"
#include "server/project/project_vo.hpp"
#include "server/redis/redis_answers.hpp"
#include "server/db/db.hpp"
#include "server/db/db_sql.hpp"
#include "server/machine/machine.hpp"
#include "server/project/project.hpp"
#include "server/project/project_env.hpp"
#include "server/project/project_member.hpp"
#include "server/machine/status.hpp"
#include "server/sys/account_vo.hpp"
#include "server/sys/resource_vo.hpp"
#include "server/sys/resource.hpp"
#include "server/sys/role.hpp"
#include "tools/api_types/ts_writer.hpp"

namespace tools::api_types {

// Answers the handlers build as JSON objects by hand (no record of theirs to read), described here
// with the keys those handlers write.
namespace handwritten {

// POST /api/sys/accounts/login (sys/apis/login_api.cpp).
struct SignIn {
  std::string Token;
  std::string Username;
  std::optional<std::vector<server::sys::resourceItem>> Menus;  // null: no menu
  std::optional<std::vector<std::string>> Permissions;                    // null: no code
  bool MustChangePassword = false;
};
QUILLON_RECORD(SignIn, (), (Token, Username, Menus, Permissions, MustChangePassword))

// GET /api/sys/captcha (sys/apis/captcha_api.cpp).
struct Captcha {
  std::string Base64Captcha;
  std::string Cid;
};
QUILLON_RECORD(Captcha, (), (Base64Captcha, Cid))

// GET /api/dbs/:dbId/exec-sql (db/sql_answer.cpp): column names in order (a name may
// come twice), rows keyed by name with every value as text.
struct SqlResult {
  std::vector<std::string> ColNames;
  std::vector<std::map<std::string, std::string>> Res;
};
QUILLON_RECORD(SqlResult, (), (ColNames, Res))

}  // namespace handwritten

void AddConsoleAnswers(TsFile& file) {
  namespace sys = server::sys;
  using Ids = std::optional<std::vector<std::uint64_t>>;
  using ResourceTree = std::optional<std::vector<sys::resourceManageItem>>;

  // sign-in
  file.Record<sys::resourceItem>("MenuNode", "a menu entry of the signed-in account, with its children (null for a leaf)");
  file.Record<handwritten::SignIn>("SignIn", "POST /sys/accounts/login");
  file.Record<handwritten::Captcha>("Captcha", "GET /sys/captcha");

  // managed databases
  file.Record<server::db::DbListRow>("DbRow", "a row of GET /dbs");
  file.Record<handwritten::SqlResult>("SqlResult", "GET /dbs/:dbId/exec-sql");
  file.Record<server::db::DbSql>("DbSql", "GET /dbs/:dbId/sql (null when nothing is saved)");
  file.Alias<std::vector<std::map<std::string, std::string>>>(
      "MetadataRows", "GET /dbs/:dbId/t-metadata and c-metadata (null when the query failed): rows keyed by column");
  file.Alias<std::map<std::string, std::vector<std::string>>>("TableHints",
                                                              "GET /dbs/:dbId/hint-tables: table name -> column hints");

  // machines, their files and scripts
  file.Record<server::machine::MachineListRow>("MachineRow", "a row of GET /machines");
  file.Record<server::machine::Top>("Top", "GET /machines/:machineId/top");
  file.Record<server::machine::MachineFileVO>("MachineFile", "a row of GET /machines/:machineId/files");
  file.Record<server::machine::MachineFileInfo>("DirEntry", "an element of GET /machines/:machineId/files/:fileId/read-dir");
  file.Record<server::machine::MachineScriptVO>("MachineScript", "a row of GET /machines/:machineId/scripts");

  // Redis
  file.Record<server::redis::RedisRow>("RedisRow", "a row of GET /redis");
  file.Record<server::redis::KeyInfo>("KeyInfo", "a key of a scan page: its remaining life in seconds, its type");
  file.Record<server::redis::KeyPage>("KeyPage", "GET /redis/:id/scan/:cursor/:count");
  file.Alias<std::map<std::string, std::map<std::string, std::string>>>(
      "RedisInfo", "GET /redis/:id/info: section -> field -> value");

  // projects
  file.Record<server::project::Project>("Project", "a row of GET /projects");
  file.Record<server::project::AccountProject>("AccountProject", "an element of GET /projects/accounts/projects");
  file.Record<server::project::ProjectEnv>("ProjectEnv", "an element of GET /projects/:projectId/envs");
  file.Record<server::project::ProjectMember>("ProjectMember", "a row of GET /projects/:projectId/members");

  // accounts, roles, resources
  file.Record<sys::AccountManageVO>("AccountRow", "a row of GET /sys/accounts");
  file.Record<sys::AccountRoleVO>("AccountRole", "an element of GET /sys/accounts/:id/roles");
  file.Record<sys::Role>("Role", "a row of GET /sys/roles");
  file.Record<sys::resourceManageItem>("ResourceNode", "a node of a resource tree, with its children (null for a leaf)");
  file.Record<sys::Resource>("Resource", "GET /sys/resources/:id (null when there is none)");

  file.Alias<ResourceTree>("ResourceTree",
                           "GET /sys/resources, /sys/roles/:id/resources, /sys/accounts/:id/resources (null: none)");
  file.Alias<Ids>("IdList", "GET /sys/roles/:id/resourceIds and /sys/accounts/:id/roleIds (null: none)");
}

}  // namespace tools::api_types
