#include "server/sys/link_diff.hpp"

#include "base/utils/array_compare.hpp"
#include "server/sys/id_list.hpp"

namespace server::sys {

LinkChanges LinkDiff(std::string_view wanted, const std::optional<std::vector<std::uint64_t>>& stored) {
  auto diff = base::utils::ArrayCompare(ParseIdList(wanted), FirstOccurrences(stored));
  return {std::move(diff.add), std::move(diff.remove)};
}

}  // namespace server::sys
