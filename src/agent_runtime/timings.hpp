#pragma once

// The bounds of runtime detection, in one place. A caller holds them as a value: the
// defaults are the production bounds, and `scaled` shrinks them all at once for tests.

#include <chrono>

namespace quillop::agent_runtime {

struct DetectionTimings {
  // How long a command-line runtime may take to print its version, and how often its exit is
  // looked for meanwhile.
  std::chrono::nanoseconds version_deadline = std::chrono::seconds(2);
  std::chrono::nanoseconds version_poll = std::chrono::milliseconds(25);

  // Every bound multiplied by `scale`; a scale that is not > 0 answers them unchanged.
  DetectionTimings scaled(double scale) const;
};

}  // namespace quillop::agent_runtime
