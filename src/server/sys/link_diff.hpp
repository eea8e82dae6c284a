#pragma once
// The assignment screens (an account's roles, a role's resources) send the complete wanted set
// of links; this is what must change so that the stored links become that set.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace server::sys {

struct LinkChanges {
  std::vector<std::uint64_t> add;     // wanted, not stored: in the order of the wanted list
  std::vector<std::uint64_t> remove;  // stored, not wanted: in stored order
};

// `wanted` is the body's comma-separated id list (see ParseIdList, which raises on a bad id
// before anything is written); `stored` the ids of the stored links (absent: none), where
// duplicate link rows count as one.
LinkChanges LinkDiff(std::string_view wanted, const std::optional<std::vector<std::uint64_t>>& stored);

}  // namespace server::sys
