#include "inbox/timings.hpp"

#include <atomic>
#include <cstdint>

namespace quillop::inbox {

using namespace std::chrono_literals;

namespace {

std::atomic<double> scale_cell{1.0};

std::chrono::nanoseconds scaled(std::chrono::nanoseconds value, double scale) {
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(value.count()) * scale));
}

}  // namespace

void set_timing_scale(double scale) {
  if (scale > 0) scale_cell.store(scale, std::memory_order_relaxed);
}

Timings timings() {
  double const s = scale_cell.load(std::memory_order_relaxed);
  Timings t{};
  t.delivery_timeout = scaled(30s, s);
  t.watch_attempt_timeout = scaled(10s, s);
  t.watch_startup_window = scaled(45s, s);
  t.watch_retry_pause = scaled(250ms, s);
  return t;
}

}  // namespace quillop::inbox
