#include "agent_runtime/timings.hpp"

#include <atomic>
#include <cstdint>

namespace quillop::agent_runtime {
namespace {

using namespace std::chrono_literals;

std::atomic<double> scale_cell{1.0};

std::chrono::nanoseconds scaled(std::chrono::nanoseconds value, double scale) {
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(value.count()) * scale));
}

}  // namespace

DetectionTimings detection_timings() {
  double const scale = scale_cell.load(std::memory_order_relaxed);
  return DetectionTimings{
      .version_deadline = scaled(2s, scale),
      .version_poll = scaled(25ms, scale),
  };
}

void set_timing_scale(double scale) {
  if (scale > 0) scale_cell.store(scale, std::memory_order_relaxed);
}

}  // namespace quillop::agent_runtime
