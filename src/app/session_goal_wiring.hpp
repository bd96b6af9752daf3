#pragma once

// The session goals in the application. One `session_goal::SessionGoalService` per process,
// owned by the composition root through two steps: the first (before the management API)
// keeps it as managed state, starts building the goal manager on the blocking pool and makes
// the goals answer the session protection; the control-plane task awaits the goals' start-up
// after the task scheduler's. The second step does nothing at start and, at exit, runs
// before the task scheduler and the sidecars stop: it ends the lifecycle listener and the
// goals' timers, so that the notices of the sidecars being stopped start no goal turn.
//
// Thread-safety: the steps run on the main thread; `initialize` on the control-plane task.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/services.hpp"
#include "framework/app.hpp"

namespace quillop::session_goal {
class SessionGoalService;
}

namespace quillop::app::sidecar_services {
class SidecarServices;
}

namespace quillop::app::session_goal_wiring {

// Scales every goal timing for the integration runs (see `session_goal::GoalTimings`).
inline constexpr std::string_view kGoalTimingScaleVariable = "QUILLOP_GOAL_TIMING_SCALE";

// The scale of `kGoalTimingScaleVariable`; 1 when it is absent or unreadable.
double goal_timing_scale_from_environment();

// The service over the root's runtime and clock and the session state of `sidecars`.
std::shared_ptr<session_goal::SessionGoalService> create_service(
    Services& root, sidecar_services::SidecarServices const& sidecars);

// The start step ("session goals") and the exit step ("session goal timers").
ServiceStep start_step(std::shared_ptr<session_goal::SessionGoalService> service);
ServiceStep exit_step(Services& root, std::shared_ptr<session_goal::SessionGoalService> service);

// The goals' start-up with the application's handle and its session context; nothing when
// the application manages no goal service or no session context.
boost::asio::awaitable<void> initialize(framework::AppHandle app);

}  // namespace quillop::app::session_goal_wiring
