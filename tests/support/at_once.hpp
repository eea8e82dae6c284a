#pragma once
// `n` calls of `f(i)` on threads of their own that all start together, as simultaneous requests
// would make them; the answers in the order of i.
#include <functional>
#include <latch>
#include <thread>
#include <type_traits>
#include <vector>

namespace quillon_test {

template <class F>
auto AtOnce(int n, F f) -> std::vector<std::invoke_result_t<F&, int>> {
  std::vector<std::invoke_result_t<F&, int>> out(static_cast<std::size_t>(n));
  std::latch start(n);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      out[static_cast<std::size_t>(i)] = f(i);
    });
  for (auto& t : threads) t.join();
  return out;
}

}  // namespace quillon_test
