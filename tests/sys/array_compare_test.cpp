/*
 * Checks how ArrayCompare splits a wanted and a current list into elements to add, to remove and
 * to keep, first over a table of id lists, then with a caller's own equality.
 */
#include "base/utils/array_compare.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using base::utils::ArrayCompare;
using Ids = std::vector<std::uint64_t>;

struct Case {
  Ids wanted, current;
  Ids add, remove, both;
};

// Results are compared as ordered vectors: `add` and `both` follow the wanted list, `remove` the
// current one. So {7, 8} against {8, 7} keeps {7, 8}.
TEST(ArrayCompare, AddRemoveBothInTheirOrders) {
  const std::vector<Case> cases = {
      {{3, 1, 2}, {2, 4}, {3, 1}, {4}, {2}},
      {{}, {}, {}, {}, {}},
      {{1, 2}, {}, {1, 2}, {}, {}},
      {{}, {5, 6}, {}, {5, 6}, {}},
      {{7, 8}, {8, 7}, {}, {}, {7, 8}},
      // Each wanted element consumes one current element: repeats are matched one by one.
      {{1, 1}, {1}, {1}, {}, {1}},
      {{1}, {1, 1}, {}, {1}, {1}},
  };
  for (const Case& c : cases) {
    auto r = ArrayCompare(c.wanted, c.current);
    EXPECT_EQ(r.add, c.add);
    EXPECT_EQ(r.remove, c.remove);
    EXPECT_EQ(r.both, c.both);
  }
}

TEST(ArrayCompare, UsesTheGivenEqualityAndLeavesInputsAlone) {
  std::vector<std::string> wanted{"a", "B"}, current{"b", "c"};
  // Only first letters are compared, ignoring case, so "B" pairs with "b".
  auto r = ArrayCompare(wanted, current, [](const std::string& x, const std::string& y) {
    return std::tolower(x[0]) == std::tolower(y[0]);
  });
  EXPECT_EQ(r.add, std::vector<std::string>{"a"});
  EXPECT_EQ(r.remove, std::vector<std::string>{"c"});
  EXPECT_EQ(r.both, std::vector<std::string>{"B"});  // the new list's element
  EXPECT_EQ(current.size(), 2u);
}

}  // namespace
