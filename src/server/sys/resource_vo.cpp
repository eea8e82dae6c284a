#include "server/sys/resource_vo.hpp"

#include <cstddef>
#include <unordered_map>

namespace server::sys {

namespace {

// Children are looked up through an index of the list by parent id instead of scanning the list
// once per node; the order of siblings stays the list order.
template <class Item, class VO>
class TreeBuilder {
 public:
  explicit TreeBuilder(const std::vector<VO>& list) : list_(list) {
    for (std::size_t i = 0; i < list.size(); ++i) byParent_[list[i].Pid].push_back(i);
  }

  std::optional<std::vector<Item>> Build(std::int64_t pid) const {
    auto it = byParent_.find(pid);
    if (it == byParent_.end()) return std::nullopt;
    std::vector<Item> nodes;
    nodes.reserve(it->second.size());
    for (std::size_t i : it->second) {
      Item node;
      static_cast<VO&>(node) = list_[i];
      // Ids are never 0 and each row has one parent, so a subtree never reaches back to its root.
      node.Children = Build(static_cast<std::int64_t>(list_[i].Id));
      nodes.push_back(std::move(node));
    }
    return nodes;
  }

 private:
  const std::vector<VO>& list_;
  std::unordered_map<std::int64_t, std::vector<std::size_t>> byParent_;
};

}  // namespace

std::optional<std::vector<resourceManageItem>> ToTrees(const ResourceManageVOList& list, std::int64_t pid) {
  return TreeBuilder<resourceManageItem, ResourceManageVO>(list).Build(pid);
}

std::optional<std::vector<resourceItem>> ToTrees(const AccountResourceVOList& list, std::int64_t pid) {
  return TreeBuilder<resourceItem, AccountResourceVO>(list).Build(pid);
}

}  // namespace server::sys
