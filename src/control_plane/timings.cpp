#include "control_plane/timings.hpp"

#include "runtime/clock.hpp"

namespace quillop::control_plane {

Timings Timings::scaled(double scale) const {
  Timings t = *this;
  t.launch_cooldown = runtime::scaled(t.launch_cooldown, scale);
  return t;
}

}  // namespace quillop::control_plane
