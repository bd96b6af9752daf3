#pragma once
// The state the session operations share across one set of services: the three keyed
// lifecycle registries (session lifecycle, task control, maintenance configuration), the
// background-completion pollers and the session timings. One exists per application, next to
// its sidecar services; tests build a fresh one per test.
//
// Thread-safety: every member may be called from any thread at once. `stop` aborts every
// poller task; the state must outlive nothing else, but the runtime the pollers run on must
// outlive their tasks (the runtime's stop also ends them).
#include "session_sidecar/background.hpp"
#include "session_sidecar/lifecycle_locks.hpp"
#include "session_sidecar/session_monitor.hpp"

#include <chrono>

namespace quillop::session_sidecar {

// The session area's timings as one value: production defaults, `scaled` for tests and for
// the integration runs that set the sidecar timing scale.
struct SessionTimings {
  background::BackgroundTimings background;
  session_monitor::SessionMonitorTimings monitor;
  // The longest a new or starting sidecar may take to report ready.
  std::chrono::nanoseconds readiness_limit = std::chrono::seconds(30);

  // Requires: `scale` > 0.
  SessionTimings scaled(double scale) const;
};

class SessionState {
 public:
  explicit SessionState(SessionTimings timings = {});
  SessionState(SessionState const&) = delete;
  SessionState& operator=(SessionState const&) = delete;
  // Runs `stop`.
  ~SessionState();

  SessionTimings const& timings() const { return timings_; }
  // The session lifecycle lock (keys: session ids).
  keyed_lifecycle::KeyedLifecycleRegistry& session_lifecycle_locks() { return session_lifecycle_; }
  // The task-control lock (keys: task ids).
  keyed_lifecycle::KeyedLifecycleRegistry& task_control_lifecycles() { return task_control_; }
  // The memory maintenance configuration lock (keys: workspace path identities).
  keyed_lifecycle::KeyedLifecycleRegistry& configure_lifecycles() { return configure_; }
  background::BackgroundPollers& background_pollers() { return pollers_; }

  // Aborts every poller task and refuses new ones. Idempotent.
  void stop();

 private:
  SessionTimings const timings_;
  keyed_lifecycle::KeyedLifecycleRegistry session_lifecycle_;
  keyed_lifecycle::KeyedLifecycleRegistry task_control_;
  keyed_lifecycle::KeyedLifecycleRegistry configure_;
  background::BackgroundPollers pollers_;
};

}  // namespace quillop::session_sidecar
