/*
 * Scales each wait by one factor, handing the group terminations to their own `scaled`.
 */
#include "task_trigger/timings.hpp"

#include <algorithm>
#include <cstdint>

namespace quillop::task_trigger {
namespace {

std::chrono::milliseconds scale(std::chrono::milliseconds value, double factor) {
  // The cast drops the fraction: 25 ms at 0.01 gives 0, which is then lifted to 1.
  auto const scaled = static_cast<std::int64_t>(static_cast<double>(value.count()) * factor);
  return std::chrono::milliseconds(std::max<std::int64_t>(scaled, 1));
}

}  // namespace

Timings Timings::scaled(double factor) const {
  // Negated so that NaN is caught too.
  if (!(factor > 0)) return *this;
  return Timings{
      .child_poll = scale(child_poll, factor),
      .termination_grace = scale(termination_grace, factor),
      .permit_retry = scale(permit_retry, factor),
      .stop_wait = scale(stop_wait, factor),
      .group_termination = group_termination.scaled(factor),
  };
}

}  // namespace quillop::task_trigger
