#pragma once

// Shared by the runtime tests: a runtime per test and a bounded wait for conditions that
// other threads make true.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "runtime/runtime.hpp"

namespace quillop::runtime::testing {

// Polls `condition` until it holds or a generous bound passes; the bound only matters when
// the code under test is broken.
inline bool eventually(std::function<bool()> const& condition,
                       std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

class RuntimeTest : public ::testing::Test {
 protected:
  explicit RuntimeTest(std::size_t workers = 4) : runtime_(RuntimeOptions{.worker_threads = workers, .blocking_threads = 2, .name = "qtest"}) {}

  Runtime runtime_;
};

}  // namespace quillop::runtime::testing
