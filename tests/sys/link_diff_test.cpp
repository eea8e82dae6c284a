/*
 * Runs LinkDiff on a comma-separated list of wanted ids and the ids already stored, and compares
 * the links it says to add and to remove. Malformed lists must raise a BizError instead.
 */
#include "server/sys/link_diff.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/biz/biz_error.hpp"

namespace {

using server::sys::LinkDiff;
using Ids = std::vector<std::uint64_t>;

struct Case {
  std::string wanted;
  std::optional<Ids> stored;
  Ids add, remove;
};

// In the first case "3,1,2" against {2, 4} keeps 2, adds 3 and 1 in the order wanted, and removes
// 4.
TEST(LinkDiff, WantedSetAgainstStoredLinks) {
  const std::vector<Case> cases = {
      {"3,1,2", Ids{2, 4}, {3, 1}, {4}},
      {"", std::nullopt, {}, {}},
      {"", Ids{5, 6}, {}, {5, 6}},
      {" 7 , 8 ,", std::nullopt, {7, 8}, {}},
      {"7,8", Ids{8, 7}, {}, {}},
      // A repeated wanted id is one link, and so are duplicate stored rows: nothing to change.
      {"1,1", Ids{1}, {}, {}},
      {"1", Ids{1, 1}, {}, {}},
      {"2", Ids{1, 1}, {2}, {1}},
  };
  for (const Case& c : cases) {
    const auto changes = LinkDiff(c.wanted, c.stored);
    EXPECT_EQ(changes.add, c.add) << "wanted '" << c.wanted << "'";
    EXPECT_EQ(changes.remove, c.remove) << "wanted '" << c.wanted << "'";
  }
}

TEST(LinkDiff, ABadIdIsRefusedBeforeAnyChange) {
  // Some lists begin with a valid id, so one bad entry must refuse the whole list.
  for (const std::string bad : {"1,x", "0", "1,-2", "3,4a"}) {
    try {
      LinkDiff(bad, Ids{1});
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const base::biz::BizError& e) {
      EXPECT_EQ(e.Code(), 400);
      EXPECT_EQ(e.Error().rfind("无效的id: ", 0), 0u) << e.Error();
    }
  }
}

}  // namespace
