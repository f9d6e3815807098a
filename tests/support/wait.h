#pragma once
// Waiting for a condition in tests: polled, and bounded, never a fixed sleep.

#include <chrono>
#include <thread>

namespace downweb::test {

template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace downweb::test
