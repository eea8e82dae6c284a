#pragma once
// Difference of a wanted list against a current one, for assignment screens that send the whole
// wanted set: what to add, what to remove, and what stays.
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace base::utils {

template <class T>
struct ArrayCompareResult {
  std::vector<T> add;     // in the new list only, in its order
  std::vector<T> remove;  // in the old list only, in its order
  std::vector<T> both;    // found in both, in the order of the new list
};

// Each new element consumes at most one equal old element (the first one found), so lists
// without repeats give plain set differences and repeats are matched one by one.
template <class T, class Eq = std::equal_to<T>>
ArrayCompareResult<T> ArrayCompare(const std::vector<T>& newArr, const std::vector<T>& oldArr, Eq eq = Eq{}) {
  ArrayCompareResult<T> r;
  std::vector<T> old = oldArr;
  for (const T& n : newArr) {
    bool found = false;
    for (std::size_t i = 0; i < old.size(); ++i) {
      if (eq(n, old[i])) {
        r.both.push_back(n);
        old.erase(old.begin() + static_cast<std::ptrdiff_t>(i));
        found = true;
        break;
      }
    }
    if (!found) r.add.push_back(n);
  }
  r.remove = std::move(old);
  return r;
}

}  // namespace base::utils
