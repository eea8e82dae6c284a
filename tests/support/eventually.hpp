#pragma once
// Waiting for a condition another thread or process brings about, instead of sleeping for a
// guessed time: polls `pred` until it holds or `limit` passes, first often (most conditions hold
// within a millisecond or two), then less often, never more than `maxStep` apart (a probe that
// costs a request wants a longer one).
#include <algorithm>
#include <chrono>
#include <thread>

namespace quillon_test {

// Whether `pred` held within `limit`; it is asked once more at the end.
template <class P>
bool Eventually(P&& pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds maxStep = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::microseconds step(200);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
    step = std::min<std::chrono::microseconds>(step * 2, maxStep);
  }
  return pred();
}

// Sleeps into the next whole second of the wall clock: tokens carry whole seconds, so one made
// after this differs from one made before it (and counts as newer).
inline void NextWholeSecond() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  std::this_thread::sleep_until(floor<seconds>(now) + seconds(1) + milliseconds(20));
}

}  // namespace quillon_test
