#pragma once
// The ids of a one-column result, for the stores' "which accounts does this reach" queries.
#include <cstdint>
#include <string>
#include <vector>

#include "base/mysql/pool.hpp"

namespace server::sys {

inline std::vector<std::uint64_t> IdColumn(const base::mysql::Result& r) {
  std::vector<std::uint64_t> ids;
  ids.reserve(r.rows.size());
  for (const auto& row : r.rows)
    if (!row.empty() && row[0]) ids.push_back(std::stoull(*row[0]));
  return ids;
}

}  // namespace server::sys
