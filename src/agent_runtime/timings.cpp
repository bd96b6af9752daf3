/*
 * Derives a scaled copy of the detection bounds without changing the original.
 */
#include "agent_runtime/timings.hpp"

#include "runtime/clock.hpp"

namespace quillop::agent_runtime {

DetectionTimings DetectionTimings::scaled(double scale) const {
  // The negated test also catches NaN, which fails every comparison.
  if (!(scale > 0)) return *this;
  return DetectionTimings{
      .version_deadline = quillop::runtime::scaled(version_deadline, scale),
      .version_poll = quillop::runtime::scaled(version_poll, scale),
  };
}

}  // namespace quillop::agent_runtime
