#pragma once

// The updater's timings in one place; tests scale them.

#include <chrono>

namespace quillop::updater {

struct Timings {
  // The start-up check waits this long after setup.
  std::chrono::milliseconds startup_delay = std::chrono::seconds(60);
  // The whole feed request; for the package, its connection and any silence between bytes.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(15);

  Timings scaled(double factor) const {
    auto scale = [factor](std::chrono::milliseconds value) {
      return std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(value.count() * factor)));
    };
    return {.startup_delay = scale(startup_delay), .request_timeout = scale(request_timeout)};
  }
};

}  // namespace quillop::updater
