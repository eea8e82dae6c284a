#include "server/sys/id_list.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "base/biz/errors.hpp"

namespace server::sys {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::uint64_t> ParseIdList(std::string_view text) {
  std::vector<std::uint64_t> ids;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = TrimBlanks(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
    if (ec != std::errc() || end != piece.data() + piece.size() || id == 0)
      throw base::biz::ClientError(fmt::format("无效的id: {}", piece));
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

std::vector<std::uint64_t> FirstOccurrences(const std::optional<std::vector<std::uint64_t>>& ids) {
  std::vector<std::uint64_t> out;
  if (!ids) return out;
  for (std::uint64_t id : *ids)
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  return out;
}

}  // namespace server::sys
