#pragma once
// Resource rows and the trees built from them. In JSON a tree is a list of nodes; each node
// carries its own fields and `children`, null for a leaf; a tree without nodes is null.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/model/describe.hpp"

namespace server::sys::apis::vo {

// A node's own fields in the management trees (all resources, a role's resources, an account's).
struct ResourceManageVO {
  std::uint64_t Id = 0;
  std::int64_t Pid = 0;
  std::string Name;
  std::int8_t Type = 0;
  std::int8_t Status = 0;
  std::string Creator;
  std::optional<base::model::DateTime> CreateTime;
};
QUILLON_RECORD(ResourceManageVO, (), (Id, Pid, Name, Type, Status, Creator, CreateTime))

struct resourceManageItem : ResourceManageVO {
  std::optional<std::vector<resourceManageItem>> Children;
};
QUILLON_RECORD(resourceManageItem, (ResourceManageVO), (Children))

using ResourceManageVOList = std::vector<ResourceManageVO>;

// One row of an account's resources as sign-in reads them (menus and permission codes).
struct AccountResourceVO {
  std::uint64_t Id = 0;
  std::int64_t Pid = 0;
  std::string Name;
  std::string Code;
  std::int8_t Type = 0;
  std::string Meta;  // stored JSON text, sent as a string
};
QUILLON_RECORD(AccountResourceVO, (), (Id, Pid, Name, Code, Type, Meta))

struct resourceItem : AccountResourceVO {
  std::optional<std::vector<resourceItem>> Children;
};
QUILLON_RECORD(resourceItem, (AccountResourceVO), (Children))

using AccountResourceVOList = std::vector<AccountResourceVO>;

// The nodes whose parent is `pid`, each with its subtree, siblings in list order; nothing when
// no element has that parent. Elements whose parent is not in the list are left out, and so is
// everything below them.
std::optional<std::vector<resourceManageItem>> ToTrees(const ResourceManageVOList& list, std::int64_t pid);
std::optional<std::vector<resourceItem>> ToTrees(const AccountResourceVOList& list, std::int64_t pid);

}  // namespace server::sys::apis::vo
