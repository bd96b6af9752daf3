#pragma once

// How the tests under a virtual display wait: a toolkit start under a loaded machine is slow,
// so every wait polls its condition up to one overall deadline; a fault ends it, a busy
// machine only makes it take longer.

#include <chrono>
#include <thread>

namespace quillop::gtk_test {

inline constexpr auto kPatience = std::chrono::seconds(120);

template <typename Condition>
bool eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

}  // namespace quillop::gtk_test
