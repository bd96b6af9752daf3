#include "agent_runtime/timings.hpp"

#include <cstdint>

namespace quillop::agent_runtime {
namespace {

std::chrono::nanoseconds scaled_by(std::chrono::nanoseconds value, double scale) {
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(value.count()) * scale));
}

}  // namespace

DetectionTimings DetectionTimings::scaled(double scale) const {
  if (!(scale > 0)) return *this;
  return DetectionTimings{
      .version_deadline = scaled_by(version_deadline, scale),
      .version_poll = scaled_by(version_poll, scale),
  };
}

}  // namespace quillop::agent_runtime
