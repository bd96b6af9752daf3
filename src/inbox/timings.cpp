#include "inbox/timings.hpp"

#include "runtime/clock.hpp"

namespace quillop::inbox {

Timings Timings::scaled(double scale) const {
  if (!(scale > 0)) return *this;
  return Timings{
      .delivery_timeout = runtime::scaled(delivery_timeout, scale),
      .watch_attempt_timeout = runtime::scaled(watch_attempt_timeout, scale),
      .watch_startup_window = runtime::scaled(watch_startup_window, scale),
      .watch_retry_pause = runtime::scaled(watch_retry_pause, scale),
  };
}

}  // namespace quillop::inbox
