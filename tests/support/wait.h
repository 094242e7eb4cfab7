#pragma once

#include <chrono>
#include <thread>

namespace test {

// Generous, because it only bounds a failing test and the machine may be busy.
inline constexpr std::chrono::seconds kPatience{30};

// Polls until `condition` holds. False when it still does not after `limit`.
template <typename Condition>
[[nodiscard]] bool WaitUntil(Condition condition, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace test
