#include "session_sidecar/session_state.hpp"

namespace quillop::session_sidecar {

SessionTimings SessionTimings::scaled(double scale) const {
  auto times = [scale](std::chrono::nanoseconds value) {
    return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(value.count()) * scale));
  };
  SessionTimings t = *this;
  t.background = background.scaled(scale);
  t.monitor = monitor.scaled(scale);
  t.readiness_limit = times(readiness_limit);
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
