/*
 * Multiplies the scheduler's wait durations by one factor in a copy, leaving the original value
 * unchanged.
 */
#include "task_scheduler/timings.hpp"

#include <algorithm>

namespace quillop::task_scheduler {

namespace {

std::chrono::milliseconds scale(std::chrono::milliseconds value, double factor) {
  // The cast drops the fraction: 20 ms times 0.01 is 0.2, cut to 0, and the floor below lifts it
  // to 1 ms.
  auto const scaled = static_cast<std::int64_t>(static_cast<double>(value.count()) * factor);
  return std::chrono::milliseconds(std::max<std::int64_t>(scaled, 1));
}

}  // namespace

Timings Timings::scaled(double factor) const {
  Timings result = *this;
  for (auto* field :
       {&result.longest_wait_slice, &result.shortest_wait_slice, &result.overlap_pause,
        &result.transition_retry_pause, &result.birth_quick_poll, &result.birth_slow_poll,
        &result.settlement_poll, &result.task_stop_limit})
    *field = scale(*field, factor);
  result.detector = detector.scaled(factor);
  return result;
}

}  // namespace quillop::task_scheduler
