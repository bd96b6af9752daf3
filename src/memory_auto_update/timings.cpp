#include "memory_auto_update/timings.hpp"

#include <algorithm>

#include "runtime/clock.hpp"

namespace quillop::memory_auto_update {

Timings Timings::scaled(double scale) const {
  Timings out = *this;
  out.request_deadline = runtime::scaled(request_deadline, scale);
  out.sessions_lock.timeout = runtime::scaled(sessions_lock.timeout, scale);
  out.sessions_lock.stale_after = runtime::scaled(sessions_lock.stale_after, scale);
  // A poll of zero would spin on the lock directory.
  out.sessions_lock.poll =
      std::max(runtime::scaled(sessions_lock.poll, scale), std::chrono::milliseconds(1));
  return out;
}

}  // namespace quillop::memory_auto_update
