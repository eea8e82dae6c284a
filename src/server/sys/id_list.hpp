#pragma once
// Parsing of the id lists that assignment screens send ("3,1,2").
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace server::sys {

// The ids of a comma-separated list in their order, each kept at its first occurrence. Blanks
// around an id and empty pieces are skipped, so "" is the empty set. A piece that is not a
// positive decimal id raises "无效的id: %s" before anything is written.
std::vector<std::uint64_t> ParseIdList(std::string_view text);

// The stored ids of an assignment (absent: none), each kept at its first occurrence, so that
// duplicate link rows compare like one.
std::vector<std::uint64_t> FirstOccurrences(const std::optional<std::vector<std::uint64_t>>& ids);

}  // namespace server::sys
