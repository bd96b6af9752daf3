#pragma once
// Every period of the control plane's routes, in one place, as a value: the defaults are the
// production values, and `scaled` shrinks or stretches them for tests. The application applies
// the same scale as it does to the sidecar timings (`sidecar::kTimingScaleVariable`).
#include <chrono>

namespace quillop::control_plane {

struct Timings {
  // How long the launch guard refuses an executable after the system refused to run it.
  std::chrono::nanoseconds launch_cooldown = std::chrono::seconds(60);

  // Every period multiplied by `scale`. Requires: `scale` > 0.
  Timings scaled(double scale) const;
};

}  // namespace quillop::control_plane
