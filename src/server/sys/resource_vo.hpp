#pragma once
// Resource rows and the trees built from them. In JSON a tree is a list of nodes; each node
// carries its own fields and `children`, null for a leaf; a tree without nodes is null.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/model/describe.hpp"
#include "server/sys/rows.hpp"

namespace server::sys {

using ResourceManageVO = ResourceRow;

struct resourceManageItem : ResourceManageVO {
  std::optional<std::vector<resourceManageItem>> Children;
};
QUILLON_RECORD(resourceManageItem, (ResourceManageVO), (Children))

using ResourceManageVOList = std::vector<ResourceManageVO>;

using AccountResourceVO = AccountResourceRow;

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

}  // namespace server::sys
