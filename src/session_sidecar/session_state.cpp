/*
 * Scales the session timings part by part and stops the pollers when the shared state is
 * destroyed; an earlier explicit `stop` is fine, since stopping twice is allowed.
 */
#include "session_sidecar/session_state.hpp"

#include "runtime/clock.hpp"

namespace quillop::session_sidecar {

SessionTimings SessionTimings::scaled(double scale) const {
  SessionTimings t = *this;
  t.background = background.scaled(scale);
  t.monitor = monitor.scaled(scale);
  t.readiness_limit = runtime::scaled(readiness_limit, scale);
  return t;
}

SessionState::SessionState(SessionTimings timings)
    : timings_(timings), pollers_(timings.background) {}

SessionState::~SessionState() {
  stop();
}

void SessionState::stop() {
  pollers_.stop();
}

}  // namespace quillop::session_sidecar
